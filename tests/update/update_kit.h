// What the update tests share: a signing key pair made for the test, the small program that
// plays the new version, and an update server on 127.0.0.1 that offers it.
#pragma once

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fakes/fake_http_server.h"

namespace tarvenix::update::testing {

struct SigningKey {
    std::string public_hex;
    std::string secret;

    static SigningKey generate() {
        if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
        sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
        return {hex, std::string(reinterpret_cast<char*>(sk), sizeof sk)};
    }

    std::string sign(std::string_view bytes) const {
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             reinterpret_cast<const unsigned char*>(secret.data()));
        return sig;
    }
};

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A new file in place of any old one: a program still ending from an earlier case may be running
// the old file, which cannot be opened for writing then.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("could not write " + path.string());
}

// The tiny program built beside the tests: a real executable for this machine, carrying
// `version` (as long as its own 0.2.0) in place of its own.
inline std::string probe_bytes(std::string_view version = "0.2.0") {
    std::string bytes = read_bytes(UPDATE_PROBE);
    const std::string marker = "\x7ftarvenix-version=0.2.0\n";
    if (version.size() != 5) throw std::invalid_argument("a probe version keeps the length of 0.2.0");
    auto at = bytes.find(marker);
    if (at == std::string::npos) throw std::runtime_error("the probe carries no version");
    bytes.replace(at + marker.size() - 6, 5, version);
    return bytes;
}

inline tarvenix::testing::Reply binary(std::string bytes, int status = 200) {
    return tarvenix::testing::Reply::text(std::move(bytes), status, "application/octet-stream");
}

inline std::string info_json(std::string_view version, std::string_view download_url,
                             std::string_view changelog = "Faster answers") {
    return std::string(R"({"version":")") + std::string(version) + R"(","download_url":")" + std::string(download_url) +
           R"(","changelog":")" + std::string(changelog) + R"("})";
}

// Offers `version` with the file at /files/tarvenix and its signature beside it.
inline void offer(tarvenix::testing::FakeHttpServer& server, std::string_view version, const std::string& file,
                  const std::string& signature) {
    server.on("GET", "/api/update_check.php",
              tarvenix::testing::Reply::json(info_json(version, server.base_url() + "/files/tarvenix")));
    server.on("GET", "/files/tarvenix", binary(file));
    server.on("GET", "/files/tarvenix.sig", binary(signature));
}

}  // namespace tarvenix::update::testing
