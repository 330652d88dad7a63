/*
 * Runs one chat message through an agent built for that message alone. run_agent_chat checks the
 * name and loads the agent's config on the calling thread, then hands the work to the chat pool,
 * where run_chat assembles provider, tools, memory and approval and processes the message. The
 * session key chooses who is asked for approval: a Telegram or WhatsApp chat when its channel,
 * token and address can all be found, otherwise the browser. Lookup failures on that path are not
 * reported; they lead to the browser too.
 */
#include "web/chat_runner.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent/turn.h"
#include "common/blocking_pool.h"
#include "common/log.h"
#include "common/whole_number.h"
#include "config/agent_name.h"
#include "config/paths.h"
#include "config/shared_config.h"
#include "db/channels.h"
#include "db/credentials.h"
#include "events/event_bus.h"
#include "events/ws_callback.h"
#include "memory/episode_log.h"
#include "memory/memory_file.h"
#include "tools/builtin_set.h"
#include "tools/tool_registry.h"

namespace tarvenix::web {
namespace {

constexpr std::string_view kTelegramPrefix = "telegram_";
constexpr std::string_view kWhatsAppPrefix = "whatsapp_";

// Removes the prefix as often as it is repeated: "telegram_telegram_42" gives "42". Text without
// the prefix comes back unchanged.
std::string_view strip_repeated(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

// The agent's first channel of that kind, and its token; nullopt on any failure or an empty token.
std::optional<std::pair<db::ChannelRecord, std::string>> channel_with_token(std::string_view agent,
                                                                            std::string_view kind) {
    auto channels = db::list_channels();
    if (!channels) return std::nullopt;
    for (auto& channel : *channels) {
        // The first channel that matches both kind and agent decides. If its token is missing or
        // cannot be revealed, the search ends there and later channels of the same kind are not
        // tried.
        if (channel.channel_type != kind || channel.assigned_agent != agent) continue;
        auto credential = db::find_credential(db::channel_token_id(channel.id));
        if (!credential || !*credential) return std::nullopt;
        auto token = db::reveal(**credential);
        if (!token || token->empty()) return std::nullopt;
        return std::pair(std::move(channel), std::move(*token));
    }
    return std::nullopt;
}

// The threads of chat runs; one that has had no run for a while ends, and its database
// connections with it.
BlockingPool& chat_pool() {
    // Made at the first call; initialization of a local static is thread-safe, so simultaneous
    // first calls still get one pool.
    static auto* pool =
        new BlockingPool(BlockingPool::kIdleTimeout, kChatRunsAtOnce);  // never destroyed, as blocking_pool()
    return *pool;
}

// Falls back to the browser's provider at each step: no factory set, no chat target for the
// session, or a factory that returns null. A run therefore gets a null provider only if
// state.approval itself is null.
std::shared_ptr<approval::ApprovalProvider> approval_for(const AppState& state, std::string_view agent,
                                                         const std::optional<std::string>& session_id) {
    std::shared_ptr<approval::ApprovalProvider> web = state.approval;
    if (!state.make_chat_approval) return web;
    auto target = chat_approval_target(agent, session_id);
    if (std::holds_alternative<std::monostate>(target)) return web;
    auto chat = state.make_chat_approval(state, target);
    return chat ? chat : web;
}

}  // namespace

// The empty target, std::monostate, stands for every case without a usable chat: no session,
// another prefix, no channel with a token, a chat id that is not a number, or no phone number id.
// approval_for reads it as "ask in the browser".
ChatApprovalTarget chat_approval_target(std::string_view agent, const std::optional<std::string>& session_id) {
    if (!session_id) return {};
    std::string_view session = *session_id;
    if (session.starts_with(kTelegramPrefix)) {
        auto found = channel_with_token(agent, "telegram");
        if (!found) return {};
        auto chat_id = parse_whole_number<std::int64_t>(strip_repeated(session, kTelegramPrefix));
        if (!chat_id) return {};
        return TelegramApprovalTarget{std::move(found->second), *chat_id};
    }
    if (session.starts_with(kWhatsAppPrefix)) {
        auto found = channel_with_token(agent, "whatsapp");
        if (!found) return {};
        // With exceptions switched off, malformed text yields a discarded value. That is not an
        // object, so it ends in the same empty target as a missing or non-string phone_number_id.
        auto config = nlohmann::json::parse(found->first.config_json, nullptr, false);
        std::string phone_number_id;
        if (config.is_object()) {
            auto it = config.find("phone_number_id");
            if (it != config.end() && it->is_string()) phone_number_id = it->get<std::string>();
        }
        if (phone_number_id.empty()) return {};
        return WhatsAppApprovalTarget{std::string(strip_repeated(session, kWhatsAppPrefix)), std::move(phone_number_id),
                                      std::move(found->second)};
    }
    return {};
}

Result<std::string> run_chat(const AppState& state, const std::string& agent, config::Config config,
                             std::string message, const std::optional<std::string>& session_id) {
    // This config belongs to the run alone, so the provider and tools work from the agent's
    // settings as loaded for this message and not from the daemon's shared config.
    auto shared = config::make_shared_config(std::move(config));
    auto llm = std::make_shared<models::UniversalProvider>(shared, state.provider_records);

    // The chat run's events go to the broadcast only, never to the daemon's console.
    auto bus = std::make_shared<events::EventBus>();
    bus->push_callback(std::make_unique<events::WsEventCallback>(state.event_tx));
    std::shared_ptr<const events::EventBus> event_bus = bus;

    auto registry = std::make_shared<tools::ToolRegistry>();
    tools::register_builtin_tools(*registry,
                                  {.config = shared,
                                   .event_bus = event_bus,
                                   .scheduler = state.services.scheduler,
                                   .own_web_port = state.services.own_web_port},
                                  tools::enabled_custom_tools());

    // Uses the same provider object as the agent, and the memory file of the agent named, not
    // state.memory, which belongs to the default agent.
    auto memory = memory::LocalMemory::open(memory::memory_file_path(agent), llm);
    auto episodes = std::make_shared<memory::SqliteEpisodeStore>();
    auto approval = approval_for(state, agent, session_id);
    // Read from the daemon's shared config and not from the agent's own, at the start of each run,
    // so a changed setting applies from the next message. Unset means approval is required.
    bool require_approval =
        state.config->read([](const config::Config& c) { return c.require_approval.value_or(true); });

    auto built = agent::Agent(agent, "A helpful AI assistant.",
                              "You are an AI assistant. You have access to tools. Use them to answer user queries.",
                              llm, registry)
                     .with_approval(std::move(approval))
                     .with_event_bus(event_bus)
                     .with_episodes(std::move(episodes))
                     .with_memory(std::move(memory))
                     .with_knowledge(state.knowledge)
                     .with_persona_dir(config::persona_dir());
    built.require_approval = require_approval;
    built.streaming = true;  // a chat's answer always arrives as TaskProgress pieces

    agent::AgentMessage note("User", agent, std::move(message));
    // The session id travels in the message's metadata; without a session the metadata keeps its
    // default.
    if (session_id) note.metadata = nlohmann::json{{"session_id", *session_id}};
    // The turn publishes its answer and its failures as events too.
    return agent::process_message(built, std::move(note));
}

Result<ChatRun> run_agent_chat(const AppState& state, std::string_view agent, std::string message,
                               std::optional<std::string> session_id) {
    // The name is validated before it is used to load the config and, later, to build the memory
    // file path. A bad name or config is returned here, before the pool is involved.
    auto name = config::validate_agent_name(agent);
    if (!name) return fail(name.error());
    auto config = config::load_agent_config_strict(*name);
    if (!config) return fail(config.error());
    try {
        // The state is captured by copy, so the run does not depend on the caller's reference
        // staying alive; its shared pointers keep their parts alive. The lambda is mutable because
        // config and message are moved out of it, which also means it can run only once.
        return chat_pool().submit([state, name = std::move(*name), config = std::move(*config),
                                   message = std::move(message), session_id = std::move(session_id)]() mutable {
            return run_chat(state, name, std::move(config), std::move(message), session_id);
        });
    } catch (const std::system_error& e) {
        return fail(std::string("Failed to start the chat run: ") + e.what());
    }
}

}  // namespace tarvenix::web
