/*
 * Checks the text that each event becomes on the terminal, by calling terminal_text directly and
 * comparing whole strings. An empty result means the event is not shown. Tool output gets its own
 * test, since it is cut, indented and, for credentials, masked on the way.
 */
#include "main/terminal_printer.h"

#include <gtest/gtest.h>

#include "common/secret_mask.h"

namespace tarvenix::main {
namespace {

using E = events::Event;

events::Event tool(std::string name, std::string output) {
    return E(E::ToolExecuted{"Alpha", std::move(name), nlohmann::json::object(), std::move(output)});
}

TEST(TerminalPrinter, PrintsEachShownVariant) {
    EXPECT_EQ(terminal_text(E(E::TaskStart{"Alpha", "sum"})), "\n🤖 [*] Running: sum\n");
    EXPECT_EQ(terminal_text(E(E::Error{"Alpha", "boom"})), "❌ [-] Error: boom\n");
    EXPECT_EQ(terminal_text(E(E::TaskEnd{"Alpha", "Hello"})), "\n🤖 Response:\nHello\n");
    // Partial text prints nothing; the full answer comes with the end of the task.
    EXPECT_EQ(terminal_text(E(E::TaskProgress{"Alpha", "Hel"})), "");
    EXPECT_EQ(terminal_text(E(E::ApprovalNeeded{"Alpha", "plan", "id"})), "");
    EXPECT_EQ(terminal_text(E(E::Custom{"Alpha", "x", nullptr})), "");
}

TEST(TerminalPrinter, CutsAndIndentsToolOutput) {
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string name, output, shown;
    };
    // The limit is 300 bytes of output: 300 stay whole, 301 are cut and get three dots. Later
    // lines are indented by four spaces to stand under the first. A credential's value is replaced
    // entirely by the mask.
    for (const auto& c : std::vector<Case>{
             {"shell", std::string(300, 'a'), std::string(300, 'a')},
             {"shell", std::string(301, 'a'), std::string(300, 'a') + "..."},
             // Byte 300 falls inside a two-byte character: cut before it.
             {"shell", std::string(299, 'a') + e_acute + "b", std::string(299, 'a') + "..."},
             {"shell", "one\ntwo\nthree", "one\n    two\n    three"},
             {"retrieve_credential", "sk-live-123", std::string(SECRET_MASK)},
         }) {
        EXPECT_EQ(terminal_text(tool(c.name, c.output)),
                  "⚙️ [+] Tool '" + c.name + "' finished.\n    Output: " + c.shown + "\n")
            << c.output.size();
    }
}

}  // namespace
}  // namespace tarvenix::main
