/*
 * Formats agent events as terminal text and writes them to the callback's stream. Formatting is
 * kept apart from writing: kinds of event without a terminal form yield an empty text, which the
 * callback takes as nothing to print. Tool output is shortened and indented on the way, and the
 * credential tool's output is replaced by a mask.
 */
#include "main/terminal_printer.h"

#include "common/secret_mask.h"
#include "common/utf8.h"
#include "tools/builtin_names.h"

namespace tarvenix::main {
namespace {

constexpr size_t kOutputBytes = 300;

// The output as printed: cut on a character boundary, continuation lines indented.
std::string shown_output(const events::Event::ToolExecuted& e) {
    // Returns before any of the output is copied, so not even its start reaches the text.
    if (e.tool == tools::builtin::kRetrieveCredential.name) return std::string(SECRET_MASK);
    std::string text(utf8::cut(e.output, kOutputBytes));
    // An output of exactly 300 bytes stays as it is; from 301 on the cut shortens it and the dots
    // are added.
    if (text.size() < e.output.size()) text += "...";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

}  // namespace

std::string terminal_text(const events::Event& event) {
    using E = events::Event;
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::TaskStart>) {
                return "\n🤖 [*] Running: " + e.task + "\n";
            } else if constexpr (std::is_same_v<T, E::ToolExecuted>) {
                return "⚙️ [+] Tool '" + e.tool + "' finished.\n    Output: " + shown_output(e) + "\n";
            } else if constexpr (std::is_same_v<T, E::Error>) {
                return "❌ [-] Error: " + e.error + "\n";
            } else if constexpr (std::is_same_v<T, E::TaskEnd>) {
                return "\n🤖 Response:\n" + e.result + "\n";
            } else {
                return "";
            }
        },
        event.value);
}

Status TerminalEventCallback::on_event(const events::Event& event) {
    auto text = terminal_text(event);
    if (text.empty()) return {};
    std::fwrite(text.data(), 1, text.size(), out_);
    // Flushed after each printed event, so progress shows while the task still runs.
    std::fflush(out_);
    return {};
}

}  // namespace tarvenix::main
