#include "config/config.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "config/paths.h"
#include "crypto/vault.h"
#include "platform/env.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_env.h"
#include "support/test_data.h"

namespace tarvenix::config {
namespace {

using testing::TempHomeTest;
using testing::test_data;
namespace env = platform::env;

std::string load_config_file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Every field away from its default, every secret set.
Config custom_config() {
    Config c = Config::default_config();
    c.llm_provider = "openai";
    c.llm_api_key = "sk-live-0123456789";
    c.llm_model = "gpt-x";
    c.llm_base_url = "http://127.0.0.1:9";
    c.llm_reasoning_effort = "low";
    c.streaming = false;
    c.search_provider = "brave";
    c.search_api_key = "brave-key-42";
    c.assigned_channel = "tg";
    c.gateway_port = 4000;
    c.gateway_bind_any = false;
    c.heartbeat = {true, "1h", "07:30", "23:00", "utc", false, 12};
    c.web_password = "pass word \"with\" quotes";
    c.require_approval = false;
    c.update_server_url = "http://127.0.0.1:8";
    c.cost_per_million_tokens = 2.5;
    c.daily_limit_usd = 1.0;
    c.monthly_limit_usd = 3.25;
    c.track_per_agent = false;
    c.warn_at_percent = 99;
    c.blocked_commands = "sudo, curl";
    return c;
}

TEST_F(TempHomeTest, FirstLoadWritesTheDefaultFile) {
    EXPECT_EQ(load_config(), Config::default_config());
    EXPECT_EQ(temp_.read(".tarvenix/config.toml"), test_data("config/default.toml"));
    EXPECT_EQ(mode_of(temp_.home()), 0700u);
    EXPECT_EQ(mode_of(config_path()), 0600u);
    // Nothing secret to encipher: no master key is made for it.
    EXPECT_FALSE(std::filesystem::exists(temp_.home() / "master.key"));
}

TEST_F(TempHomeTest, EnvironmentSeedsOnlyAMissingFile) {
    env::set("TARVENIX_LLM_PROVIDER", "anthropic");
    env::set("TARVENIX_LLM_API_KEY", "sk-ant-seeded");
    env::set("TARVENIX_LLM_MODEL", " claude ");
    env::set("TARVENIX_LLM_BASE_URL", "");
    env::set("TARVENIX_LLM_REASONING_EFFORT", "medium");
    env::set("TARVENIX_SEARCH_PROVIDER", "tavily");
    env::set("TARVENIX_SEARCH_API_KEY", "tvly-seeded");

    Config want = Config::default_config();
    want.llm_provider = "anthropic";
    want.llm_api_key = "sk-ant-seeded";
    want.llm_model = " claude ";
    want.llm_base_url = "";
    want.llm_reasoning_effort = "medium";
    want.search_provider = "tavily";
    want.search_api_key = "tvly-seeded";
    EXPECT_EQ(load_config(), want);

    auto text = temp_.read(".tarvenix/config.toml");
    EXPECT_NE(text.find("llm_model = \" claude \"\nllm_base_url = \"\"\nllm_reasoning_effort = \"medium\"\n"),
              std::string::npos)
        << text;
    for (auto key : {"llm_api_key", "search_api_key"}) {
        EXPECT_NE(text.find(std::string(key) + " = \"vault:v1:"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("seeded"), std::string::npos) << text;

    // Once the file exists the variables are not consulted.
    env::set("TARVENIX_LLM_MODEL", "other");
    EXPECT_EQ(load_config(), want);

    // A value that is not UTF-8 leaves the default.
    std::filesystem::remove(config_path());
    env::set("TARVENIX_LLM_MODEL", "\xff\xfe");
    EXPECT_EQ(load_config().llm_model, "gemma4");
}

TEST_F(TempHomeTest, UnusableGlobalFileIsLoggedAndLeftUntouched) {
    // A value enciphered for llm_api_key, put under search_api_key.
    auto foreign =
        "vault:v1:" + crypto::encrypt_secret(config::master_key_path(), "sk-do-not-log", "llm_api_key").value();
    struct Case {
        std::string name, content;
    };
    const std::vector<Case> cases = {
        {"syntax error", "llm_provider = \"p\"\nllm_api_key = \"sk-do-not-log\" x\n"},
        {"missing llm_model",
         "llm_provider = \"p\"\nllm_api_key = \"sk-do-not-log\"\nsearch_provider = \"s\"\n"
         "search_api_key = \"\"\n"},
        {"not UTF-8", "llm_provider = \"p\"\n# sk-do-not-log \xff\n"},
        {"secret not hex",
         "llm_provider = \"p\"\nllm_api_key = \"vault:v1:zz\"\nllm_model = \"m\"\n"
         "search_provider = \"s\"\nsearch_api_key = \"\"\n"},
        {"secret of another key",
         "llm_provider = \"p\"\nllm_api_key = \"\"\nllm_model = \"m\"\n"
         "search_provider = \"s\"\nsearch_api_key = \"" +
             foreign + "\"\n"},
        // Secrets typed without quotes: the digits must not reach the log either.
        {"unquoted number as a password",
         "llm_provider = \"p\"\nllm_api_key = \"\"\nllm_model = \"m\"\n"
         "search_provider = \"s\"\nsearch_api_key = \"\"\nweb_password = 20240917\n"},
        {"unquoted huge number as a key", "llm_provider = \"p\"\nllm_api_key = 99999999999999999999123\n"},
        // Refused before the TOML reader sees them, which would overflow its stack or take long.
        {"nested 8,000 deep",
         "llm_api_key = \"sk-do-not-log\"\nx = " + std::string(8000, '[') + std::string(8000, ']')},
        {"over 1 MiB", "llm_api_key = \"sk-do-not-log\"\n#" + std::string(1 << 20, ' ') + "\n"},
    };
    env::set("TARVENIX_LLM_MODEL", "seeded-model");
    Config seeded = Config::default_config();
    seeded.llm_model = "seeded-model";
    for (const auto& c : cases) {
        temp_.write(".tarvenix/config.toml", c.content);
        testing::LogCapture capture;
        EXPECT_EQ(load_config(), seeded) << c.name;
        EXPECT_EQ(temp_.read(".tarvenix/config.toml"), c.content) << c.name;
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].level, spdlog::level::warn);
        EXPECT_EQ(records[0].target, "tarvenix::config");
        EXPECT_NE(records[0].message.find(config_path().string()), std::string::npos) << records[0].message;
        EXPECT_EQ(records[0].message.find("sk-do-not-log"), std::string::npos) << records[0].message;
        EXPECT_EQ(records[0].message.find("20240917"), std::string::npos) << records[0].message;
        EXPECT_EQ(records[0].message.find("99999999999999999999123"), std::string::npos) << records[0].message;
    }
}

TEST_F(TempHomeTest, UnusableGlobalFileIsShownOnStandardErrorOnceAtAnyLogLevel) {
    // A fresh process, so that nothing has been shown in it yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    temp_.write(".tarvenix/config.toml", "llm_provider = \"p\"\nllm_api_key = \"sk-do-not-show\" x\n");
    EXPECT_EXIT(
        {
            log::init("", true);  // TARVENIX_LOG unset: errors only
            ::testing::internal::CaptureStderr();
            (void)load_config();
            (void)load_config();
            const std::string shown = ::testing::internal::GetCapturedStderr();
            const std::string named = "configuration file " + config_path().string() + ": ";
            size_t times = 0;
            for (auto at = shown.find(named); at != std::string::npos; at = shown.find(named, at + 1)) ++times;
            bool ok = times == 1 && shown.find(" at line 2 column ") != std::string::npos &&
                      shown.find("sk-do-not-show") == std::string::npos &&
                      shown.find("llm_api_key =") == std::string::npos;
            std::fputs(shown.c_str(), stderr);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^Warning: Cannot use configuration file .*config\\.toml: .* at line 2 column [0-9]+\\. "
        "Running with the default settings until it is fixed\\.\n$");
}

// A key file that cannot be used stops every save of a configuration with a secret in it, the
// first file seeded from the environment included. That is said once per process on standard
// error, at the default log level, naming the key file; no secret and no key is shown.
TEST_F(TempHomeTest, ASaveThatAnUnusableKeyFileStopsIsShownOnceNamingTheKeyFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    env::set("TARVENIX_LLM_API_KEY", "sk-do-not-show");
    struct Case {
        const char* what;
        bool folder;  // a folder where the file should be: it cannot be read
        const char* text;
    };
    for (const auto& c : {Case{"not a key", false, "0123-not-a-key\n"}, Case{"unreadable", true, ""}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(master_key_path());
        if (c.folder) {
            std::filesystem::create_directories(master_key_path());
        } else {
            temp_.write(".tarvenix/master.key", c.text);
        }
        EXPECT_EXIT(
            {
                log::init("", true);  // TARVENIX_LOG unset: errors only
                ::testing::internal::CaptureStderr();
                (void)load_config();
                (void)load_config();
                Config own = Config::default_config();
                own.search_api_key = "search-do-not-show";
                bool refused = !save_agent_config("Beta", own);
                const std::string shown = ::testing::internal::GetCapturedStderr();
                const std::string key = "master.key";
                size_t times = 0;
                for (auto at = shown.find(key); at != std::string::npos; at = shown.find(key, at + 1)) ++times;
                bool ok = refused && times == 1 && !std::filesystem::exists(config_path()) &&
                          shown.find("do-not-show") == std::string::npos && shown.find("0123") == std::string::npos;
                std::fputs(shown.c_str(), stderr);
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0),
            "^Warning: Cannot save configuration file .*config\\.toml: Failed to read master key: .*\\. Its secret "
            "settings are enciphered with the key in .*/\\.tarvenix/master\\.key: mend that file .*\n$");
    }
}

TEST_F(TempHomeTest, GlobalFileThatCannotBeReadIsNotReplaced) {
    std::filesystem::create_directories(config_path());  // a folder where the file should be
    testing::LogCapture capture;
    EXPECT_EQ(load_config(), Config::default_config());
    EXPECT_TRUE(std::filesystem::is_directory(config_path()));
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "Is a directory"));
}

TEST_F(TempHomeTest, SaveAndLoadRoundTripWithSecretsEnciphered) {
    const Config c = custom_config();
    ASSERT_TRUE(save_config(c));
    EXPECT_EQ(load_config(), c);
    auto text = temp_.read(".tarvenix/config.toml");
    for (auto plain : {"sk-live-0123456789", "brave-key-42", "pass word"}) {
        EXPECT_EQ(text.find(plain), std::string::npos) << plain << "\n" << text;
    }
    for (auto key : {"llm_api_key", "search_api_key", "web_password"}) {
        EXPECT_NE(text.find(std::string(key) + " = \"vault:v1:"), std::string::npos) << key << "\n" << text;
    }
    EXPECT_EQ(mode_of(config_path()), 0600u);

    // Absent port, bind and approval leave no line and read back as 1627, true, true.
    Config absent = Config::default_config();
    absent.gateway_port.reset();
    absent.gateway_bind_any.reset();
    absent.require_approval.reset();
    ASSERT_TRUE(save_config(absent));
    text = temp_.read(".tarvenix/config.toml");
    EXPECT_EQ(text.find("gateway_port"), std::string::npos);
    EXPECT_EQ(text.find("require_approval"), std::string::npos);
    EXPECT_EQ(load_config(), Config::default_config());
}

TEST_F(TempHomeTest, PlainSecretInAFileIsReadAndStoredEncipheredAtTheNextSave) {
    temp_.write(".tarvenix/config.toml",
                "llm_provider = \"p\"\nllm_api_key = \"sk-typed-by-hand\"\nllm_model = \"m\"\n"
                "search_provider = \"s\"\nsearch_api_key = \"\"\nweb_password = \"pw\"\n");
    auto loaded = load_config();
    EXPECT_EQ(loaded.llm_api_key, "sk-typed-by-hand");
    EXPECT_EQ(loaded.web_password, "pw");
    ASSERT_TRUE(save_config(loaded));
    auto text = temp_.read(".tarvenix/config.toml");
    EXPECT_EQ(text.find("sk-typed-by-hand"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"pw\""), std::string::npos) << text;
    EXPECT_EQ(load_config(), loaded);
}

TEST_F(TempHomeTest, AgentFileWinsOverTheGlobalOne) {
    ASSERT_TRUE(save_config(Config::default_config()));
    Config own = custom_config();
    ASSERT_TRUE(save_agent_config("Beta", own));
    EXPECT_EQ(mode_of(persona_dir() / "Beta"), 0700u);
    EXPECT_EQ(mode_of(agent_config_path("Beta")), 0600u);
    EXPECT_EQ(load_agent_config("Beta"), own);

    testing::LogCapture capture;
    EXPECT_EQ(load_agent_config("Gamma"), Config::default_config());  // no file of its own
    temp_.write(".tarvenix/persona/Delta/config.toml", "llm_provider = 5\n");
    EXPECT_EQ(load_agent_config("Delta"), Config::default_config());  // unusable: quietly the global one
    temp_.write(".tarvenix/persona/Deep/config.toml", "x = " + std::string(8000, '[') + std::string(8000, ']'));
    EXPECT_EQ(load_agent_config("Deep"), Config::default_config());
    EXPECT_TRUE(capture.records().empty()) << capture.text();

    // The strict form tells the unusable own file apart from a missing one.
    EXPECT_EQ(load_agent_config_strict("Beta"), own);
    EXPECT_EQ(load_agent_config_strict("Gamma"), Config::default_config());
    auto broken = load_agent_config_strict("Delta");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "Cannot use configuration file persona/Delta/config.toml");
    ASSERT_FALSE(broken.error().causes().empty());
}

TEST_F(TempHomeTest, EveryLoadSeesTheFileAsItIsNow) {
    Config c = Config::default_config();
    c.llm_model = "aaaa";
    ASSERT_TRUE(save_agent_config("Beta", c));
    const std::string saved = temp_.read(".tarvenix/persona/Beta/config.toml");
    const auto at = saved.find("\"aaaa\"");
    ASSERT_NE(at, std::string::npos);
    // Rewrites in place of the same size, as another process or an editor makes them, right
    // after a load; one is unusable, the next usable again.
    for (auto [value, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"\"aaaa\"", "aaaa"},
             {"\"bbbb\"", "bbbb"},
             {"123456", ""},
             {"\"cccc\"", "cccc"},
         }) {
        temp_.write(".tarvenix/persona/Beta/config.toml", std::string(saved).replace(at, value.size(), value));
        auto loaded = load_agent_config_strict("Beta");
        EXPECT_EQ(loaded ? loaded->llm_model : "", want) << value;
    }
}

// The same for the home's own file, read at every chat message by both loads; gone, it is
// written anew from the defaults.
TEST_F(TempHomeTest, EveryLoadSeesTheGlobalFileAsItIsNow) {
    Config c = Config::default_config();
    c.llm_model = "aaaa";
    ASSERT_TRUE(save_config(c));
    const std::string saved = temp_.read(".tarvenix/config.toml");
    const auto at = saved.find("\"aaaa\"");
    ASSERT_NE(at, std::string::npos);
    for (auto [value, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"\"aaaa\"", "aaaa"},
             {"\"bbbb\"", "bbbb"},
             {"123456", ""},
             {"\"cccc\"", "cccc"},
             {"", "gemma4"},
         }) {
        if (value.empty()) {
            std::filesystem::remove(temp_.home() / "config.toml");
        } else {
            temp_.write(".tarvenix/config.toml", std::string(saved).replace(at, value.size(), value));
        }
        auto strict = load_config_strict();
        EXPECT_EQ(strict ? strict->llm_model : "", want) << value;
        EXPECT_EQ(load_config().llm_model, want.empty() ? "gemma4" : want) << value;
    }
}

// An operator who keeps config.toml elsewhere behind a link keeps the link: a save writes the
// file it leads to, which the next load reads.
TEST_F(TempHomeTest, ASaveOfALinkedFileWritesThroughTheLink) {
    namespace stdfs = std::filesystem;
    const stdfs::path kept = temp_.path() / "kept";
    struct Case {
        std::string name;
        std::function<stdfs::path(const stdfs::path& file)> link;  // makes `file` a link; the file it leads to
    };
    const std::vector<Case> cases{
        {"absolute link",
         [&](const stdfs::path& file) {
             stdfs::create_symlink(kept / "a.toml", file);
             return kept / "a.toml";
         }},
        {"relative link",
         [&](const stdfs::path& file) {
             stdfs::create_symlink(stdfs::relative(kept, file.parent_path()) / "r.toml", file);
             return kept / "r.toml";
         }},
        {"link to a link",
         [&](const stdfs::path& file) {
             stdfs::create_symlink("b2.toml", kept / "b1.toml");
             stdfs::create_symlink(kept / "b1.toml", file);
             return kept / "b2.toml";
         }},
        {"dangling link",
         [&](const stdfs::path& file) {
             stdfs::create_symlink(kept / "new.toml", file);
             return kept / "new.toml";
         }},
    };
    Config c = custom_config();
    for (std::string agent : {"", "Beta"}) {
        for (const auto& test : cases) {
            SCOPED_TRACE(test.name + (agent.empty() ? " (global)" : " (agent)"));
            stdfs::remove_all(temp_.home());
            stdfs::remove_all(kept);
            stdfs::create_directories(kept);
            const stdfs::path file = agent.empty() ? config_path() : agent_config_path(agent);
            stdfs::create_directories(file.parent_path());
            const stdfs::path target = test.link(file);
            if (test.name != "dangling link") {
                std::ofstream(target) << "old text\n";
            }
            c.llm_model = "model of " + test.name;
            ASSERT_TRUE(agent.empty() ? save_config(c) : save_agent_config(agent, c));
            EXPECT_TRUE(stdfs::is_symlink(file));
            EXPECT_EQ(load_config_file_text(target).find("old text"), std::string::npos);
            auto loaded = agent.empty() ? load_config_strict() : load_agent_config_strict(agent);
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_EQ(loaded->llm_model, c.llm_model);
            EXPECT_EQ(mode_of(target), 0600u);
        }
    }

    // A loop of links is refused, and nothing is written.
    stdfs::remove_all(temp_.home());
    stdfs::create_directories(temp_.home());
    stdfs::create_symlink("loop.toml", temp_.home() / "loop.toml");
    stdfs::create_symlink("loop.toml", config_path());
    auto refused = save_config(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(stdfs::is_symlink(config_path()));
}

TEST_F(TempHomeTest, SaveFailuresReturnTheStepsErrorAndWriteNothing) {
    Config c = Config::default_config();
    c.heartbeat.jitter_seconds = 9223372036854775808u;
    c.llm_api_key = "sk-x";
    auto s = save_config(c);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("out of range"), std::string::npos) << s.error().message();
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_FALSE(std::filesystem::exists(temp_.home() / "master.key"));

    temp_.write(".tarvenix/persona", "a file where a folder belongs");
    s = save_agent_config("Beta", Config::default_config());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "File exists (os error 17)");

    // A write of config.toml that fails for now leaves the file as it was.
    ASSERT_TRUE(save_config(Config::default_config()));
    const std::string before = temp_.read(".tarvenix/config.toml");
    struct Case {
        testing::Call call;
        int error;
        const char* want;
        const char* path_part;  // of the one call that fails
    };
    for (const auto& c : std::initializer_list<Case>{
             {testing::Call::Open, EMFILE, "Too many open files (os error 24)", ".config.toml.tmp-"},
             {testing::Call::Write, ENOSPC, "No space left on device (os error 28)", ""},
             {testing::Call::Rename, EIO, "Input/output error (os error 5)", ""},
         }) {
        Config changed = Config::default_config();
        changed.llm_model = "never saved";
        testing::TestEnv env;
        env.fail(c.call, c.error, 1, 1, c.path_part);
        s = save_config(changed);
        ASSERT_FALSE(s) << c.want;
        EXPECT_EQ(s.error().message(), c.want);
        EXPECT_EQ(temp_.read(".tarvenix/config.toml"), before);
        EXPECT_EQ(load_config().llm_model, Config::default_config().llm_model);
    }
}

}  // namespace
}  // namespace tarvenix::config
