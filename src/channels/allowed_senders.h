// Who may talk to an agent through a chat channel: the `allowed_senders` list of the
// channel's config_json. Anyone not on it runs nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvenix::channels {

// The `allowed_senders` member of a channel's config_json: a JSON list of texts (Telegram
// user ids in decimal, WhatsApp numbers as the platform writes them); numbers in the list
// count as their decimal text. Absent, malformed or empty: nobody.
std::vector<std::string> allowed_senders(std::string_view config_json);

// Whether `sender` is on the channel's list. An empty sender is never allowed.
bool sender_allowed(std::string_view config_json, std::string_view sender);

// Logs at WARN that a sender not on the list wrote to the channel, once per (channel,
// sender) for the life of the process, so the operator can add the id.
void warn_unknown_sender(std::string_view channel_id, std::string_view sender);

}  // namespace tarvenix::channels
