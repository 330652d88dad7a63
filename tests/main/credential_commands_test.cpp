// What "credentials add" stores: its options, the secret enciphered, and a secret typed at a
// terminal without echo.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "db/credentials.h"
#include "platform/env.h"
#include "support/pty_program.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace tarvenix::main {
namespace {

using testing::TempHomeTest;

// Runs the credentials command as a user would, by arguments or at a pseudo-terminal, then reads
// the stored row back through the db layer to see what was kept. The command and the db calls must
// therefore resolve to the same home, the one the fixture provides. Rows hold only the enciphered
// value, so the tests get the plain secret by passing a row to db::reveal.
db::Credential stored(std::string_view name) {
    auto row = db::get_credential_by_name(name);
    if (!row || !*row) throw std::runtime_error("no credential " + std::string(name));
    return **row;
}

TEST_F(TempHomeTest, CredentialAddReadsItsOptions) {
    struct Case {
        std::vector<std::string> options;
        std::string description;
        std::string agents;
    };
    // Names are split at commas and trimmed, Unicode spaces included, and an empty one between two
    // commas stays. An option takes the next word even if it looks like an option, so "--desc
    // --agents" describes the credential as "--agents". The last repeat wins, and an option with
    // no word after it changes nothing.
    for (const auto& c : std::vector<Case>{
             {{}, "", R"(["*"])"},
             {{"--agents", "Alpha, Beta"}, "", R"(["Alpha","Beta"])"},
             {{"--agents", "A,,B"}, "", R"(["A","","B"])"},
             {{"--agents", " \u00a0x\u3000,\"q\""}, "", R"(["x","\"q\""])"},
             {{"--agents"}, "", R"(["*"])"},
             {{"--desc", "one", "stray", "--desc", "two"}, "two", R"(["*"])"},
             {{"--desc", "--agents"}, "--agents", R"(["*"])"},
             {{"--agents", "A", "--agents", "B", "--desc"}, "", R"(["B"])"},
         }) {
        std::vector<std::string> args = {"credentials", "add", "token", "v4lue"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = testing::run_program(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto row = stored("token");
        EXPECT_EQ(row.description, c.description) << c.agents;
        EXPECT_EQ(row.permitted_agents, c.agents);
        EXPECT_EQ(row.created_by, "User");
        EXPECT_EQ(row.last_modified_by, "User");
        // Holds from the second case on too, where the name already exists: a replacement does not
        // keep the earlier creation time.
        EXPECT_EQ(row.created_at, row.last_modified_at);
        auto plain = db::reveal(row);
        ASSERT_TRUE(plain) << plain.error().message();
        EXPECT_EQ(*plain, "v4lue");
    }
    auto all = db::list_credentials();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);  // each add replaced the one before
}

TEST_F(TempHomeTest, CredentialValuesAreStoredEnciphered) {
    const std::string secret = "hunter2-clear-secret";
    ASSERT_EQ(testing::run_program({"credentials", "add", "mail", secret}).exit_code, 0);
    ASSERT_EQ(testing::run_program({"credentials", "list"}).exit_code, 0);
    const std::string enciphered = stored("mail").value_encrypted;
    // An empty string would pass the hex check below, so it is ruled out first.
    EXPECT_FALSE(enciphered.empty());
    EXPECT_EQ(enciphered.find_first_not_of("0123456789abcdef"), std::string::npos) << enciphered;
    // Searches the raw bytes of each entry directly in the folder, so a clear copy in a file
    // beside the database would also be found.
    for (const auto& entry : std::filesystem::directory_iterator(temp_.home() / "data")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str().find(secret), std::string::npos) << entry.path();
    }
    auto plain = db::reveal(stored("mail"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, secret);
}

TEST_F(TempHomeTest, CredentialSecretTypedAtATerminalIsNotShown) {
    const std::string secret = "typed-clear-secret";
    testing::PtyProgram p({"credentials", "add", "typed", "-"});
    ASSERT_TRUE(p.started());
    // Typing waits for the prompt, since text sent earlier could arrive while the terminal still
    // echoes.
    EXPECT_TRUE(p.expect("Secret value: ")) << p.screen();
    p.type(secret + "\r");
    EXPECT_TRUE(p.expect("Confirm secret value: ")) << p.screen();
    p.type("other\r");
    EXPECT_TRUE(p.expect("The two entries do not match. Try again.")) << p.screen();
    // The first prompt is still on the screen, so the second appearance is awaited.
    EXPECT_TRUE(p.expect("Secret value: ", 2)) << p.screen();
    p.type(secret + "\r");
    EXPECT_TRUE(p.expect("Confirm secret value: ", 2)) << p.screen();
    p.type(secret + "\r");
    EXPECT_TRUE(p.expect("✅ Credential 'typed' saved successfully.")) << p.screen();
    EXPECT_EQ(p.finish(), 0) << p.screen();
    // Checked after the program ends, when the screen holds its whole output; the secret was typed
    // three times by then.
    EXPECT_EQ(p.screen().find(secret), std::string::npos) << p.screen();
    auto plain = db::reveal(stored("typed"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, secret);
}

}  // namespace
}  // namespace tarvenix::main
