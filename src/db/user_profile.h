// Three small stores: the single user profile, the browser interface's appearance
// settings (one JSON text under 'current') and free system metadata texts by key, which also
// keep the chat messages already handled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvenix::db {

struct UserProfileRecord {
    std::string profile_json;            // opaque here
    std::optional<std::string> summary;  // the condensed profile agents receive
    int64_t last_updated = 0;            // Unix seconds of the last save

    bool operator==(const UserProfileRecord&) const = default;
};

// None before the first save.
Result<std::optional<UserProfileRecord>> get_user_profile();
// Replaces the one row whole, stamped with the current time: a save without a summary
// erases the stored one.
Status save_user_profile(std::string_view profile_json, std::optional<std::string_view> summary);
// Stores `summary` (stamped with the current time) only while the row still holds exactly
// `profile_json`, in one statement: a summary made from an older save never lands over a newer
// one. True when it was stored.
Result<bool> save_user_profile_summary(std::string_view profile_json, std::string_view summary);

// The stored settings text, or "{}" when none is stored.
Result<std::string> get_appearance();
Status save_appearance(std::string_view settings_json);

Result<std::optional<std::string>> get_system_metadata(std::string_view key);
Status set_system_metadata(std::string_view key, std::string_view value);

// Notes the chat message `id` as handled: true the first time, false when it was noted already,
// also by an earlier run of the program. Notes are kept a week, longer than either chat
// platform delivers a message again, as rows "handled_<id>" holding the Unix seconds they
// were made; older ones are removed on the way.
Result<bool> note_handled_message(std::string_view id);

}  // namespace tarvenix::db
