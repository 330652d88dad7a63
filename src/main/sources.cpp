/*
 * Adapts the database to the two read-only interfaces that the agent and the model client consume,
 * and assembles Alpha from the parts its caller supplies. The adapters translate rows into the
 * consumer's own types; for a single row they keep a failed read (an error), an absent row (an
 * empty optional) and a found row apart. The builder adds the identity, episode store and persona
 * folder, then copies two switches out of the configuration.
 */
#include "main/sources.h"

#include "db/credentials.h"
#include "db/llm_providers.h"
#include "db/skills.h"
#include "db/user_profile.h"
#include "config/paths.h"
#include "memory/episode_log.h"

namespace tarvenix::main {
namespace {

class DatabaseKnowledge final : public agent::Knowledge {
public:
    Result<std::optional<std::string>> profile_summary() const override {
        auto profile = db::get_user_profile();
        if (!profile) return fail(profile.error());
        if (!*profile) return std::nullopt;
        return (*profile)->summary;
    }

    Result<std::vector<agent::SkillText>> skills(std::string_view agent_name) const override {
        auto stored = db::list_agent_skills(agent_name);
        if (!stored) return fail(stored.error());
        std::vector<agent::SkillText> out;
        out.reserve(stored->size());
        // The rows belong to this call's own result, so their strings are moved rather than
        // copied.
        for (auto& skill : *stored) {
            out.push_back({std::move(skill.name), std::move(skill.description), std::move(skill.content)});
        }
        return out;
    }
};

// Takes the row by value so that callers can move it in; an absent row stays absent.
std::optional<models::ProviderRecord> provider_record(std::optional<db::LlmProviderRecord> stored) {
    if (!stored) return std::nullopt;
    return models::ProviderRecord{std::move(stored->name), std::move(stored->driver), std::move(stored->base_url),
                                  std::move(stored->model), stored->thinking};
}

class DatabaseProviderRecords final : public models::ProviderRecords {
public:
    Result<std::optional<models::ProviderRecord>> named(std::string_view name) const override {
        auto stored = db::get_llm_provider(name);
        if (!stored) return fail(stored.error());
        return provider_record(*std::move(stored));
    }

    Result<std::optional<models::ProviderRecord>> default_record() const override {
        auto stored = db::get_default_llm_provider();
        if (!stored) return fail(stored.error());
        return provider_record(*std::move(stored));
    }

    // One statement where the two reads take up to three; when it fails (an unreadable row
    // among those it orders), the reads one by one tell which record is still usable.
    std::optional<models::ProviderRecord> chosen(std::string_view name) const override {
        auto stored = db::get_llm_provider_or_default(name);
        // The qualified name calls the base class's version; a plain `chosen(name)` would come
        // back here and recurse for as long as the combined read fails.
        if (!stored) return ProviderRecords::chosen(name);
        return provider_record(*std::move(stored));
    }

    Result<std::optional<std::string>> key(std::string_view record_name) const override {
        auto credential = db::find_credential(db::provider_key_id(record_name));
        if (!credential) return fail(credential.error());
        // No credential means no key, but one that cannot be revealed is an error below, so the
        // caller can tell a missing key from an unreadable one.
        if (!*credential) return std::nullopt;
        auto value = db::reveal(**credential);
        if (!value) return fail(value.error());
        return *std::move(value);
    }
};

}  // namespace

std::shared_ptr<const agent::Knowledge> database_knowledge() { return std::make_shared<DatabaseKnowledge>(); }

std::shared_ptr<const models::ProviderRecords> database_provider_records() {
    return std::make_shared<DatabaseProviderRecords>();
}

agent::Agent make_alpha(AlphaParts parts, const config::SharedConfig& config) {
    auto alpha = agent::Agent(std::string(config::kDefaultAgent), "A helpful AI assistant.",
                              "You are Alpha. You have access to tools. Use them to answer user queries.",
                              std::move(parts.llm), std::move(parts.registry))
                     .with_approval(std::move(parts.approval))
                     .with_event_bus(std::move(parts.event_bus))
                     .with_episodes(std::make_shared<memory::SqliteEpisodeStore>())
                     .with_memory(std::move(parts.memory))
                     .with_knowledge(std::move(parts.knowledge))
                     .with_persona_dir(config::persona_dir());
    // Both switches come from one read of the configuration, and an unset one counts as on: with
    // `require_approval` absent and `streaming` false the pair is (true, false). They are copied,
    // so a later change of the configuration does not reach this agent through them.
    auto switches = config.read([](const config::Config& c) {
        return std::pair(c.require_approval.value_or(true), c.streaming.value_or(true));
    });
    alpha.require_approval = switches.first;
    alpha.streaming = switches.second;
    return alpha;
}

}  // namespace tarvenix::main
