#include "crypto/vault.h"

#include <sys/stat.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tarvenix::crypto {
namespace {

using testing::TempHomeTest;

TEST_F(TempHomeTest, FirstUseMakesOneKeyAndSecretsRoundTrip) {
    auto stored = encrypt_secret("sk-12345 ünïcode", "llm_provider_openai_key");
    ASSERT_TRUE(stored) << stored.error().message();
    auto key = temp_.read(".tarvenix/master.key");
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat((temp_.home() / "master.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(stored->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(stored->find("sk-12345"), std::string::npos);
    EXPECT_EQ(decrypt_secret(*stored, "llm_provider_openai_key").value(), "sk-12345 ünïcode");
    // A random nonce: the same secret is stored differently each time.
    EXPECT_NE(*encrypt_secret("sk-12345 ünïcode", "llm_provider_openai_key"), *stored);
    EXPECT_EQ(temp_.read(".tarvenix/master.key"), key);

    EXPECT_EQ(encrypt_secret("", "x").value(), "");
    EXPECT_EQ(decrypt_secret("", "x").value(), "");
}

TEST_F(TempHomeTest, OperatorKeyIsTrimmedAndUpperCaseHexAccepted) {
    temp_.write(".tarvenix/master.key", "operator-key\n");
    auto stored = encrypt_secret("v", "c").value();
    temp_.write(".tarvenix/master.key", "  operator-key");
    std::string upper = stored;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(decrypt_secret(upper, "c").value(), "v");
}

TEST_F(TempHomeTest, TamperingWrongContextAndBadHexFail) {
    auto stored = encrypt_secret("secret", "name-a").value();
    std::string tampered = stored;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    struct Case {
        std::string value, context, error;
    };
    for (const auto& c : std::vector<Case>{
             {tampered, "name-a", "Failed to decrypt secret: authentication failed"},
             {stored, "name-b", "Failed to decrypt secret: authentication failed"},
             {"abc", "name-a", "Invalid hex encoding for encrypted secret"},
             {"zz" + stored.substr(2), "name-a", "Invalid hex encoding for encrypted secret"},
             {"c3a9", "name-a", "Failed to decrypt secret: authentication failed"},
         }) {
        auto r = decrypt_secret(c.value, c.context);
        ASSERT_FALSE(r) << c.value;
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(r.error().message().find("secret\""), std::string::npos);
    }
    // Another master key cannot read it either.
    temp_.write(".tarvenix/master.key", "another");
    EXPECT_FALSE(decrypt_secret(stored, "name-a"));
}

TEST_F(TempHomeTest, ConcurrentFirstUsesAgreeOnOneKey) {
    std::vector<std::string> stored(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < stored.size(); ++i) {
        threads.emplace_back([&, i] { stored[i] = encrypt_secret("s" + std::to_string(i), "ctx").value(); });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(decrypt_secret(stored[i], "ctx").value(), "s" + std::to_string(i));
    }
    size_t files = std::distance(std::filesystem::directory_iterator(temp_.home()), {});
    EXPECT_EQ(files, 1u);  // no temporary left behind
}

TEST_F(TempHomeTest, UnreadableKeyFailsInsteadOfReplacingIt) {
    std::filesystem::create_directories(temp_.home() / "master.key");  // exists, cannot be read
    auto r = encrypt_secret("s", "c");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Failed to read master key: ", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(temp_.home() / "master.key"));
}

}  // namespace
}  // namespace tarvenix::crypto
