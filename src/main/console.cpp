/*
 * Builds the terminal's agent and gives it the user's text, line by line in a session or once for
 * a single prompt. Either way the agent is built anew, the text is wrapped as a message from
 * "User" to the default agent, and process_message runs the turn while the callback on the event
 * bus prints it. The session drops the result of each turn and asks again, whereas the single
 * prompt passes a failure on as the command's status.
 */
#include "main/console.h"

#include <iostream>

#include "agent/turn.h"
#include "approval/console.h"
#include "common/fs.h"
#include "common/unicode.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/shared_config.h"
#include "events/event_bus.h"
#include "main/help.h"
#include "main/sources.h"
#include "main/terminal_printer.h"
#include "memory/local_memory.h"
#include "memory/memory_file.h"
#include "models/universal_provider.h"
#include "platform/terminal.h"
#include "tools/builtin/calculator.h"
#include "tools/builtin/event_callback.h"
#include "tools/tool_registry.h"
#include "tools/builtin/web_search.h"

namespace tarvenix::main {
namespace {

agent::AgentMessage operator_message(std::string text) {
    return agent::AgentMessage("User", std::string(config::kDefaultAgent), std::move(text));
}

}  // namespace

// The data directory is made before the memory file is opened, and a failure there is the one this
// function returns. The provider, the web search tool and the agent all work from the same shared
// configuration.
Result<agent::Agent> build_cli_agent() {
    if (auto s = fs::create_dirs(config::data_dir()); !s) return fail(s.error());
    auto shared = config::make_shared_config(config::load_agent_config(config::kDefaultAgent));
    auto llm = std::make_shared<models::UniversalProvider>(shared, database_provider_records());

    // Deliberately not the daemon's set (tools::register_builtin_tools): the terminal's agent has
    // the calculator, web search and the event callback only.
    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->register_tool(std::make_shared<tools::CalculatorTool>());
    registry->register_tool(std::make_shared<tools::WebSearchTool>(shared));
    auto bus = std::make_shared<events::EventBus>();
    bus->push_callback(std::make_unique<TerminalEventCallback>());
    // The printer is added while the bus is still writable; from here on the tool and the agent
    // share this read-only view of it, so the events of both reach the same printer.
    std::shared_ptr<const events::EventBus> event_bus = bus;
    registry->register_tool(std::make_shared<tools::EventCallbackTool>(event_bus));

    auto memory = memory::LocalMemory::open(memory::memory_file_path(config::kDefaultAgent), llm);
    return make_alpha({.llm = llm,
                       .registry = registry,
                       .approval = std::make_shared<approval::ConsoleApprovalProvider>(),
                       .event_bus = event_bus,
                       .memory = memory,
                       .knowledge = database_knowledge()},
                      *shared);
}

Status run_console() {
    auto built = build_cli_agent();
    if (!built) return fail(built.error());
    std::cout << SEPARATOR_LINE << "  Tarvenix Interactive Console (Alpha)\n"
              << "  Type 'exit' or 'quit' to end session.\n"
              << SEPARATOR_LINE << std::flush;
    for (;;) {
        auto line = platform::prompt_text("User>");
        // A prompt that fails ends the session with success, just as "exit" does.
        if (!line) break;
        std::string text(unicode::trim(*line));
        // Trimming comes first, so a line of blanks only asks again without costing a turn, and "
        // quit " still ends the session. The match is exact: "Exit" or "quit now" goes to the
        // agent as a message.
        if (text.empty()) continue;
        if (text == "exit" || text == "quit") break;
        (void)agent::process_message(*built, operator_message(std::move(text)));
    }
    return {};
}

// The prompt is sent as it stands, neither trimmed nor compared with the session's closing words,
// so "exit" is ordinary text here.
Status run_one_shot(const std::string& prompt) {
    auto built = build_cli_agent();
    if (!built) return fail(built.error());
    // The printer has shown the turn; a turn without an answer still ends the command with
    // its error, so that a script can tell it from an answer.
    auto answer = agent::process_message(*built, operator_message(prompt));
    if (!answer) return fail(answer.error());
    return {};
}

}  // namespace tarvenix::main
