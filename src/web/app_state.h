// The state every route handler receives and the chat channels share. Every field is a
// shared reference, a channel sender or a plain time, so all copies share everything; the
// daemon builds the parts and hands them in, which keeps web and channels free of a circle.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/agent.h"
#include "approval/provider.h"
#include "approval/web.h"
#include "common/channel.h"
#include "config/shared_config.h"
#include "events/event.h"
#include "memory/local_memory.h"

namespace tarvenix::web {

// Approvals that wait for a chat reply, by chat key (a Telegram chat id, a WhatsApp number).
// Never saved: empty at every start.
struct ChatApprovals {
    std::mutex mutex;  // guards pending
    std::unordered_map<std::string, OneShotSender<approval::ApprovalReply>> pending;
};

// Chat session keys ("telegram_<chat id>", "whatsapp_<number>") whose user chose approve-always.
struct ApprovedChats {
    std::mutex mutex;  // guards keys
    std::unordered_set<std::string> keys;
};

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
};

// Takes started_at now, then makes the three collections, empty.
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
                    started_at};
}

}  // namespace tarvenix::web
