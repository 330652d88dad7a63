// The HTTP call of the tools that pass a request through to an outside service and give back
// what it answered.
#pragma once

#include <string>

#include "common/error.h"

namespace tarvenix::net {
struct Request;
}

namespace tarvenix::tools {

// Sends `request` with no connect time-out of its own and gives the body of whatever status
// came back as text in its character set; a failed transfer ends the call with its message.
Result<std::string> send_for_text(const net::Request& request);

}  // namespace tarvenix::tools
