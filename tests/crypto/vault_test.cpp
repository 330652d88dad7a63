/*
 * Covers encrypting secrets under a master key file and the creation of that file. The first group
 * goes through encrypt_secret and decrypt_secret, which share the key at master_key_path; the
 * first encryption creates it and later calls must read the same one. The parameterised group
 * calls create_master_key_file directly, once per placement, with killed processes, failing system
 * calls and racing threads. Throughout, a key file is either absent or whole, and an existing one
 * is left as it is even when it cannot be used.
 */
#include "crypto/vault.h"
#include "config/paths.h"

#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "crypto/master_key.h"
#include "support/temp_home.h"
#include "support/test_env.h"

namespace tarvenix::crypto {

// gtest finds this by argument-dependent lookup, so it stands outside the unnamed namespace that
// follows. Without it a failing parameter would be printed as raw bytes.
void PrintTo(KeyPlacement p, std::ostream* os) { *os << (p == KeyPlacement::Link ? "Link" : "Rename"); }

namespace {

using testing::TempHomeTest;

TEST_F(TempHomeTest, FirstUseMakesOneKeyAndSecretsRoundTrip) {
    auto stored = encrypt_secret(config::master_key_path(), "sk-12345 ünïcode", "llm_provider_openai_key");
    ASSERT_TRUE(stored) << stored.error().message();
    auto key = temp_.read(".tarvenix/master.key");
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat((temp_.home() / "master.key").c_str(), &st), 0);
    // Only the owner may read or write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(stored->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(stored->find("sk-12345"), std::string::npos);
    EXPECT_EQ(decrypt_secret(config::master_key_path(), *stored, "llm_provider_openai_key").value(),
              "sk-12345 ünïcode");
    // A random nonce: the same secret is stored differently each time.
    EXPECT_NE(*encrypt_secret(config::master_key_path(), "sk-12345 ünïcode", "llm_provider_openai_key"), *stored);
    EXPECT_EQ(temp_.read(".tarvenix/master.key"), key);

    // An empty secret stays empty in both directions, so "not set" can be stored without producing
    // ciphertext.
    EXPECT_EQ(encrypt_secret(config::master_key_path(), "", "x").value(), "");
    EXPECT_EQ(decrypt_secret(config::master_key_path(), "", "x").value(), "");
}

TEST_F(TempHomeTest, OperatorKeyIsTrimmedAndUpperCaseHexAccepted) {
    temp_.write(".tarvenix/master.key", "0123456789abcdef0123456789abcdef\n");
    auto stored = encrypt_secret(config::master_key_path(), "v", "c").value();
    // The same digits with other surrounding whitespace must give the same key, or the value
    // stored under the first form would not decrypt.
    temp_.write(".tarvenix/master.key", "  0123456789abcdef0123456789abcdef");
    std::string upper = stored;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(decrypt_secret(config::master_key_path(), upper, "c").value(), "v");
}

TEST_F(TempHomeTest, TamperingWrongContextAndBadHexFail) {
    auto stored = encrypt_secret(config::master_key_path(), "secret", "name-a").value();
    std::string tampered = stored;
    // Replacing the last digit with one known to differ keeps the text valid hex, so the failure
    // comes from authentication and not from decoding.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    struct Case {
        std::string value, context, error;
    };
    // The context is bound to the ciphertext: a value stored for name-a does not open as name-b.
    // "abc" fails for its odd length and "zz" for its digits, while "c3a9" decodes to two bytes
    // and is reported as an authentication failure although it is far too short.
    for (const auto& c : std::vector<Case>{
             {tampered, "name-a", "Failed to decrypt secret: authentication failed"},
             {stored, "name-b", "Failed to decrypt secret: authentication failed"},
             {"abc", "name-a", "Invalid hex encoding for encrypted secret"},
             {"zz" + stored.substr(2), "name-a", "Invalid hex encoding for encrypted secret"},
             {"c3a9", "name-a", "Failed to decrypt secret: authentication failed"},
         }) {
        auto r = decrypt_secret(config::master_key_path(), c.value, c.context);
        ASSERT_FALSE(r) << c.value;
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(r.error().message().find("secret\""), std::string::npos);
    }
    // Another master key cannot read it either.
    temp_.write(".tarvenix/master.key", "ffffffffffffffffffffffffffffffff");
    EXPECT_FALSE(decrypt_secret(config::master_key_path(), stored, "name-a"));
}

// If two threads each kept a key of their own, at least one stored value would not decrypt with
// the key that ended up on disk.
TEST_F(TempHomeTest, ConcurrentFirstUsesAgreeOnOneKey) {
    std::vector<std::string> stored(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < stored.size(); ++i) {
        threads.emplace_back(
            [&, i] { stored[i] = encrypt_secret(config::master_key_path(), "s" + std::to_string(i), "ctx").value(); });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(decrypt_secret(config::master_key_path(), stored[i], "ctx").value(), "s" + std::to_string(i));
    }
    size_t files = std::distance(std::filesystem::directory_iterator(temp_.home()), {});
    EXPECT_EQ(files, 1u);  // no temporary left behind
}

TEST_F(TempHomeTest, UnreadableKeyFailsInsteadOfReplacingIt) {
    // A folder at the key's path gives a read error that is not "missing". Treating it as missing
    // would lead to a new key, and secrets stored under an old one would be lost.
    std::filesystem::create_directories(temp_.home() / "master.key");  // exists, cannot be read
    auto r = encrypt_secret(config::master_key_path(), "s", "c");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Failed to read master key: ", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(temp_.home() / "master.key"));
}

TEST_F(TempHomeTest, MalformedKeyFileFailsEveryUseAndIsKept) {
    temp_.write(".tarvenix/master.key", "0123456789abcdef0123456789abcdef");
    // Made under a valid key first, so that decryption below is given real ciphertext and fails
    // because of the key file alone.
    const auto stored = encrypt_secret(config::master_key_path(), "sk-never-stored", "c").value();
    struct Case {
        std::string name, content;
    };
    // After trimming, a key must be exactly 32 lower-case hex digits. Upper case is refused here,
    // although it is accepted in stored secrets.
    for (const auto& c : std::vector<Case>{
             {"empty", ""},
             {"blank", " \n"},
             {"short", "abc123"},
             {"31 digits", "0123456789abcdef0123456789abcde"},
             {"33 digits", "0123456789abcdef0123456789abcdef0"},
             {"64 digits", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
             {"upper case", "0123456789ABCDEF0123456789ABCDEF"},
             {"not hex", "0123456789abcdef0123456789abcdeg"},
             {"space inside", "0123456789abcdef 123456789abcdef"},
             {"a word", "operator-passphrase-of-32-chars!"},
         }) {
        temp_.write(".tarvenix/master.key", c.content);
        auto encrypted = encrypt_secret(config::master_key_path(), "sk-never-stored", "c");
        auto decrypted = decrypt_secret(config::master_key_path(), stored, "c");
        for (const auto* r : {&encrypted, &decrypted}) {
            ASSERT_FALSE(*r) << c.name;
            const auto& message = r->error().message();
            EXPECT_EQ(message.rfind("Failed to read master key: ", 0), 0u) << c.name << ": " << message;
            // A reason has to follow the prefix.
            EXPECT_GT(message.size(), std::string_view("Failed to read master key: ").size()) << c.name;
            // The message must not reveal the start of the key file, such as "abc123". The empty
            // and blank contents are left out because an empty search text is found in every
            // string.
            if (c.content.size() > 2) {
                EXPECT_EQ(message.find(c.content.substr(0, 6)), std::string::npos) << message;
            }
        }
        EXPECT_EQ(temp_.read(".tarvenix/master.key"), c.content) << c.name;
        // Nor is a secret stored under it.
        config::Config settings = config::Config::default_config();
        settings.llm_api_key = "sk-never-stored";
        EXPECT_FALSE(config::save_config(settings)) << c.name;
    }
    size_t files = std::distance(std::filesystem::directory_iterator(temp_.home()), {});
    // The key file is still alone in the folder, so the refused saves left no settings file
    // behind.
    EXPECT_EQ(files, 1u);
}

// Runs each test once per KeyPlacement, with the key's folder already in place but no key in it.
class KeyPlacementTest : public TempHomeTest, public ::testing::WithParamInterface<KeyPlacement> {
protected:
    void SetUp() override {
        // sodium_init returns 0 the first time and 1 when already initialised; only a negative
        // result is a failure.
        ASSERT_GE(sodium_init(), 0);
        std::filesystem::create_directories(temp_.home());
    }
    std::filesystem::path file() const { return temp_.home() / "master.key"; }
};

TEST_P(KeyPlacementTest, AKillWhileWritingLeavesNoKeyAndTheNextUseMakesAWholeOne) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // With a file size limit of zero, the first byte written to a file raises SIGXFSZ, whose
    // default action ends the process. Restoring that default matters because an ignored signal
    // would turn the kill into an ordinary write error. Reaching _exit means no kill happened,
    // which the parent's status check reports; _exit also keeps the child from running the
    // parent's exit handlers.
    if (child == 0) {
        // Any write that makes a file longer kills the process, in the middle of making the key.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        ::signal(SIGXFSZ, SIG_DFL);
        (void)create_master_key_file(temp_.home() / "master.key", GetParam());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_FALSE(std::filesystem::exists(file()));

    // Whatever the killed child left behind must not stop the next attempt. The returned key, the
    // raw file and the key read back all have to agree.
    auto key = create_master_key_file(file(), GetParam());
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(temp_.read(".tarvenix/master.key"), *key);
    EXPECT_EQ(read_master_key_file(file()).value(), *key);
}

// A step of making the key that fails (no descriptor, no room, a failing device) gives no key
// and leaves no file; the next use makes a whole one.
TEST_P(KeyPlacementTest, AFailedStepLeavesNoKeyAndTheNextUseMakesAWholeOne) {
    using testing::Call;
    struct Case {
        Call call;
        int error;
        std::string want;
    };
    std::vector<Case> cases{
        {Call::Open, EMFILE, "Failed to create master key: Too many open files (os error 24)"},
        {Call::Write, ENOSPC, "Failed to create master key: No space left on device (os error 28)"},
        {Call::Fsync, EIO, "Failed to create master key: Input/output error (os error 5)"},
    };
    // Only this placement is expected to call rename. Under Link the injected error would not be
    // met and the key would be made.
    if (GetParam() == KeyPlacement::Rename) {
        cases.push_back({Call::Rename, EIO, "Failed to create master key: Input/output error (os error 5)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // The previous case ended by making a key, and with that file present the failing step
        // might not be reached.
        std::filesystem::remove(file());
        {
            // The injected failure is confined to this block, so the second attempt below runs
            // after it has been lifted.
            testing::TestEnv env;
            env.fail(c.call, c.error);
            auto key = create_master_key_file(file(), GetParam());
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().message(), c.want);
            // A count of one shows that the failing step was reached and not tried again.
            EXPECT_EQ(env.calls(c.call), 1);
        }
        // The folder must be completely empty, which rules out a leftover temporary file as well
        // as a partial key.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.home()), {}), 0);
        auto key = create_master_key_file(file(), GetParam());
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(read_master_key_file(file()).value(), *key);
    }
}

TEST_P(KeyPlacementTest, ConcurrentFirstUsesAgreeAndAKeyThereIsNeverReplaced) {
    // Several rounds: a key file that is visible before it is complete is seen only when a
    // reader comes at the right moment.
    for (int round = 0; round < 25; ++round) {
        std::filesystem::remove(file());
        std::vector<Result<std::string>> keys(8);
        // Holds the eight threads until all have arrived, so that their calls overlap as much as
        // possible.
        std::latch start(static_cast<std::ptrdiff_t>(keys.size()));
        std::vector<std::thread> threads;
        for (auto& k : keys) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                // Each thread assigns its own element of a vector that does not grow, so no lock
                // is needed; the results are read after the joins.
                k = create_master_key_file(file(), GetParam());
            });
        }
        for (auto& t : threads) t.join();
        const std::string on_disk = temp_.read(".tarvenix/master.key");
        ASSERT_EQ(on_disk.size(), 32u) << "round " << round;
        for (const auto& k : keys) {
            ASSERT_TRUE(k) << "round " << round << ": " << k.error().message();
            // Threads that lose the race must return the winner's key and not the one they
            // generated, or they would encrypt with a key that is nowhere on disk.
            ASSERT_EQ(*k, on_disk) << "round " << round;
        }
    }
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t files = std::distance(std::filesystem::directory_iterator(temp_.home()), {});
    EXPECT_EQ(files, 1u);  // no temporary left behind

    // rename replaces an existing target by itself, so under that placement too the call has to
    // notice the file and report it, even when its content is no valid key.
    temp_.write(".tarvenix/master.key", "short");
    auto bad = create_master_key_file(file(), GetParam());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("Failed to read master key: ", 0), 0u);
    EXPECT_EQ(temp_.read(".tarvenix/master.key"), "short");
}

// The names given here become part of the test names, so a failure shows which placement it
// belongs to.
INSTANTIATE_TEST_SUITE_P(Vault, KeyPlacementTest, ::testing::Values(KeyPlacement::Link, KeyPlacement::Rename),
                         [](const auto& info) { return info.param == KeyPlacement::Link ? "Link" : "Rename"; });

}  // namespace
}  // namespace tarvenix::crypto
