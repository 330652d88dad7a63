// One chat message for one agent becomes one agent turn: every browser message, every loopback
// post of the program and every chat-channel message passes here. Each run builds its agent
// from nothing (configuration, model client, tools, bus, memory, episodes, approvals), so a
// changed file, tool, channel or credential counts from the next message on. The answer
// goes out as events on the state's broadcast, and to whoever keeps the run's future.
#pragma once

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "web/app_state.h"

namespace tarvenix::web {

// What a started run will give: the turn's answer or its failure, as its TaskEnd or Error event
// says. Dropping it neither waits for the run nor stops it.
using ChatRun = std::future<Result<std::string>>;

// How many runs go at once. Each holds threads, a connection to the model and database
// connections for as long as its model takes, so a burst of messages must not start them all:
// the others wait their turn, in the order they came, and none is refused or dropped.
inline constexpr std::size_t kChatRunsAtOnce = 8;

// Checks the name (config::validate_agent_name) and loads the agent's own configuration, else
// the global one, then queues the run for the chat runs' own threads and returns at once.
// Fails, and starts nothing, when the name is refused (the rule's message) or the agent's own
// configuration file exists but cannot be used.
Result<ChatRun> run_agent_chat(const AppState& state, std::string_view agent, std::string message,
                               std::optional<std::string> session_id);

// The run itself, to the end of its turn, on the calling thread; `agent` already accepted.
Result<std::string> run_chat(const AppState& state, const std::string& agent, config::Config config,
                             std::string message, const std::optional<std::string>& session_id);

// Where a session's approvals go: a "telegram_" or "whatsapp_" session of an agent whose channel
// of that kind has a usable token (and, for WhatsApp, a phone number id) goes to that chat;
// anything else, and every failure on the way, to the browser (monostate).
ChatApprovalTarget chat_approval_target(std::string_view agent, const std::optional<std::string>& session_id);

}  // namespace tarvenix::web
