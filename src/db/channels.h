// Chat channels (a Telegram bot, a WhatsApp number), one row of channels each. At most one
// channel per agent; the channel's token lives in the credential store (channel_token_id).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvenix::db {

struct ChannelRecord {
    std::string id;
    std::string name;
    std::string channel_type;  // "telegram" or "whatsapp"; any text is stored
    std::string config_json;   // opaque here
    std::optional<std::string> assigned_agent;
    int64_t last_updated = 0;  // Unix seconds of the last save

    bool operator==(const ChannelRecord&) const = default;
};

Result<std::optional<ChannelRecord>> get_channel(std::string_view id);
// Inserts, or updates the row of the same id; last_updated becomes the current time
// whatever the record holds. An agent that another channel holds is a constraint error
// and changes nothing.
Status save_channel(const ChannelRecord& channel);
Result<std::vector<ChannelRecord>> list_channels();
// The channel's token credential is not touched.
Status delete_channel(std::string_view id);
// Clears the agent from every channel naming it; last_updated stays.
Status unassign_agent_channels(std::string_view agent_name);
// Makes `channel_id` the agent's one channel: first clears every channel of the agent, then,
// for an id that is not blank, assigns the row of that id (looked up untrimmed) when it
// exists. No transaction: a later failure leaves the clearing in place.
Status assign_channel_to_agent(std::string_view agent_name, const std::optional<std::string>& channel_id);

}  // namespace tarvenix::db
