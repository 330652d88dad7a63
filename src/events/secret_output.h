// The tool whose output is a deciphered secret: its ToolExecuted output is masked wherever
// the event goes (the event stream, the console, a chat).
#pragma once

#include <string_view>

namespace tarvenix::events {

inline constexpr std::string_view kSecretOutputTool = "retrieve_credential";

}  // namespace tarvenix::events
