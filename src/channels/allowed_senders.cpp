/*
 * Decides from a channel's JSON settings whether a sender may be heard. Settings that do not
 * parse, or that hold no list, yield an empty list, which matches nobody. The settings are parsed
 * anew on each check; the one thing remembered between calls is the process-wide set of senders
 * already warned about.
 */
#include "channels/allowed_senders.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/debug_text.h"
#include "common/log.h"

namespace tarvenix::channels {

std::vector<std::string> allowed_senders(std::string_view config_json) {
    std::vector<std::string> out;
    // With exceptions off, malformed text gives a discarded value, which fails the object test
    // below.
    auto config = nlohmann::json::parse(config_json, nullptr, false);
    if (!config.is_object()) return out;
    auto it = config.find("allowed_senders");
    if (it == config.end() || !it->is_array()) return out;
    for (const auto& item : *it) {
        if (item.is_string()) {
            auto text = item.get<std::string>();
            if (!text.empty()) out.push_back(std::move(text));
        } else if (item.is_number_integer()) {
            out.push_back(item.dump());  // decimal text, signed or unsigned
        }
        // Anything else (fractions, objects, true) names nobody.
    }
    return out;
}

bool sender_allowed(std::string_view config_json, std::string_view sender) {
    if (sender.empty()) return false;
    auto list = allowed_senders(config_json);
    return std::ranges::find(list, sender) != list.end();
}

void warn_unknown_sender(std::string_view channel_id, std::string_view sender) {
    static std::mutex mutex;  // guards warned
    static std::set<std::pair<std::string, std::string>> warned;
    {
        std::lock_guard lock(mutex);
        // Testing and marking are one step under the lock, so two threads cannot both log the same
        // pair.
        if (!warned.emplace(std::string(channel_id), std::string(sender)).second) return;
    }
    log::get("tarvenix::channels")
        ->warn("Ignored a message on channel {} from sender {}, who is not in allowed_senders", debug_text(channel_id),
               debug_text(sender));
}

}  // namespace tarvenix::channels
