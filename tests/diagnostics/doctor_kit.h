// What the doctor's tests share: stand-in command-line tools in a folder that becomes PATH,
// ports known to be free or held, and an address where no model server answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/env.h"

namespace tarvenix::testing {

// A listening socket on 127.0.0.1; port 0 picks a free one. `port()` is 0 when the bind
// failed (someone else holds that port).
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~HeldPort() { release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port that was free a moment ago.
inline std::uint16_t free_port() {
    HeldPort p;
    return p.port();
}

// PATH holds only `bin` for the test's length (the program's own environment, which child
// processes inherit); TARVENIX_OLLAMA_URL names a port where nothing listens.
class StandInTools {
public:
    explicit StandInTools(std::filesystem::path bin) : bin_(std::move(bin)), saved_path_(platform::env::get("PATH")) {
        std::filesystem::create_directories(bin_);
        platform::env::set("PATH", bin_.string());
        platform::env::set("TARVENIX_OLLAMA_URL", offline_url());
    }
    ~StandInTools() {
        if (saved_path_) {
            platform::env::set("PATH", *saved_path_);
        } else {
            platform::env::unset("PATH");
        }
    }
    StandInTools(const StandInTools&) = delete;
    StandInTools& operator=(const StandInTools&) = delete;

    // bin/<name>: a /bin/sh script with `body`, executable unless told otherwise.
    void add(const std::string& name, const std::string& body, bool executable = true) const {
        auto file = bin_ / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(file, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
    }
    void remove(const std::string& name) const { std::filesystem::remove(bin_ / name); }
    const std::filesystem::path& bin() const { return bin_; }

    static std::string offline_url() { return "http://127.0.0.1:" + std::to_string(free_port()); }

private:
    std::filesystem::path bin_;
    std::optional<std::string> saved_path_;
};

}  // namespace tarvenix::testing
