// The state every route handler receives and the chat channels share. Every field is a
// shared reference, a pointer to what the daemon keeps for the whole process, a channel
// sender or a plain value, so all copies share everything; the daemon builds the parts and
// hands them in, which keeps web and channels free of a circle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "agent/agent.h"
#include "agent/knowledge.h"
#include "approval/provider.h"
#include "approval/web.h"
#include "common/channel.h"
#include "common/error.h"
#include "config/shared_config.h"
#include "events/event.h"
#include "memory/local_memory.h"
#include "models/universal_provider.h"
#include "web/guess_throttle.h"
#include "web/http.h"

namespace tarvenix::net {
class OwnWebPort;
}
namespace tarvenix::scheduler {
class Scheduler;
}
namespace tarvenix::update {
class InstallSlot;
}

namespace tarvenix::web {

// What exists once in the process and the routes and chat runs use: the daemon makes it and
// keeps it for the life of the process (main/daemon.cpp). Empty in a state that has none (tests):
// then no server of this process listens, the scheduling tools fail with "Scheduler not
// initialized" and profile summaries go uncounted.
struct WebServices {
    net::OwnWebPort* own_web_port = nullptr;          // set by the web server once it listens
    std::shared_ptr<scheduler::Scheduler> scheduler;  // shared with its loop and the heartbeat
    // The summaries started by save_user_profile_handler that have not ended yet.
    std::atomic<std::size_t>* running_summaries = nullptr;
};

// How POST /api/update/trigger starts its task. A failure is the trigger's answer.
using UpdateTaskStarter =
    std::function<Status(std::string version, std::string download_url, update::InstallSlot slot)>;

// Approvals that wait for a chat reply, by chat key (a Telegram chat id, a WhatsApp number).
// Never saved: empty at every start.
struct ChatApprovals {
    std::mutex mutex;  // guards pending
    std::unordered_map<std::string, OneShotSender<approval::ApprovalReply>> pending;
    // How long a question waits for its answer: as long as a channel run waits for its turn,
    // after which the chat has been told the run timed out.
    std::chrono::milliseconds answer_wait{std::chrono::minutes(3)};
};

// Chat session keys ("telegram_<chat id>", "whatsapp_<number>") whose user chose approve-always.
struct ApprovedChats {
    std::mutex mutex;  // guards keys
    std::unordered_set<std::string> keys;
};

// Where a chat run of a Telegram or WhatsApp session asks for approval: the agent's own
// channel and its deciphered token (held in memory only).
struct TelegramApprovalTarget {
    std::string bot_token;
    std::int64_t chat_id = 0;
};
struct WhatsAppApprovalTarget {
    std::string recipient;
    std::string phone_number_id;
    std::string access_token;
};
using ChatApprovalTarget = std::variant<std::monostate, TelegramApprovalTarget, WhatsAppApprovalTarget>;

struct AppState;
// Builds the chat's approval provider for a target; the chat channels set it.
using ChatApprovalFactory =
    std::function<std::shared_ptr<approval::ApprovalProvider>(const AppState&, const ChatApprovalTarget&)>;

struct AppState {
    Sender<agent::AgentMessage> agent_inbox;  // the default agent's inbox
    BroadcastSender<events::Event> event_tx;  // every published event; the event stream subscribes
    config::SharedConfigPtr config;
    std::shared_ptr<memory::LocalMemory> memory;  // the default agent's
    std::shared_ptr<approval::WebApprovalProvider> approval;
    std::shared_ptr<ChatApprovals> telegram_approvals;
    std::shared_ptr<ChatApprovals> whatsapp_approvals;
    std::shared_ptr<ApprovedChats> always_approved_chats;
    std::chrono::steady_clock::time_point started_at;
    // What main wires in for the agents of chat runs; null: no profile and skills, no stored
    // providers, every chat approves in the browser.
    std::shared_ptr<const agent::Knowledge> knowledge;
    std::shared_ptr<const models::ProviderRecords> provider_records;
    ChatApprovalFactory make_chat_approval;
    // What the chat channels hand in, when built in: the Telegram poller, started once the
    // server listens, and the work of POST /api/webhook/whatsapp over the raw request.
    std::function<void(const AppState&)> start_telegram_poller;
    std::function<Response(const AppState&, Request&)> whatsapp_webhook;
    // Wrong verify tokens of GET /api/webhook/whatsapp, which passes the password gate.
    std::shared_ptr<GuessCounter> verify_guesses;
    WebServices services;
    // The update trigger's task and the program file whose installation it holds, as tests
    // install and restart elsewhere. Empty: update::web_update_task on a thread of its own,
    // unless this build cannot install at all, over the running program.
    UpdateTaskStarter start_update_task;
    std::filesystem::path update_executable;
};

// Takes started_at now, then makes the collections, empty.
inline AppState make_app_state(Sender<agent::AgentMessage> agent_inbox, BroadcastSender<events::Event> event_tx,
                               config::SharedConfigPtr config, std::shared_ptr<memory::LocalMemory> memory,
                               std::shared_ptr<approval::WebApprovalProvider> approval) {
    auto started_at = std::chrono::steady_clock::now();
    return AppState{std::move(agent_inbox),
                    std::move(event_tx),
                    std::move(config),
                    std::move(memory),
                    std::move(approval),
                    std::make_shared<ChatApprovals>(),
                    std::make_shared<ChatApprovals>(),
                    std::make_shared<ApprovedChats>(),
                    started_at,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr,
                    std::make_shared<GuessCounter>(GuessThrottle{}, "WhatsApp verify tokens")};
}

}  // namespace tarvenix::web
