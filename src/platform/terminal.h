// Terminal prompts for the console and the wizards: text with a default, a choice from a
// list with type-to-filter, masked input asked twice, and yes/no. Each fails clearly when
// its input is not a terminal, and when the operator cancels or the input ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvenix::platform {

struct TerminalFds {
    int in = 0;
    int out = 1;
};

// A line of text; the empty answer gives `default_value` when there is one.
Result<std::string> prompt_text(std::string_view message, std::optional<std::string> default_value = std::nullopt,
                                TerminalFds fds = {});

// The index of the chosen item. Typing filters the list (case-insensitive), arrows move,
// Enter chooses, Esc or Ctrl+C cancels.
Result<size_t> prompt_select(std::string_view message, const std::vector<std::string>& items, size_t initial = 0,
                             TerminalFds fds = {});

// Input that is not echoed. With `confirmation`, asked a second time with that message
// until both answers match.
Result<std::string> prompt_password(std::string_view message, std::optional<std::string> confirmation = std::nullopt,
                                    TerminalFds fds = {});

// Yes or no; the empty answer gives `default_value`.
Result<bool> prompt_confirm(std::string_view message, bool default_value, TerminalFds fds = {});

}  // namespace tarvenix::platform
