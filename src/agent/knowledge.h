// What a turn knows beyond the agent itself: the user's profile and the skills assigned to
// the agent. Whoever owns the stores hands it in; one instance may serve every agent and
// thread at once, and every call reads the stores as they are at that moment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvenix::agent {

// One skill as the system text shows it.
struct SkillText {
    std::string name;
    std::string description;
    std::string content;  // the instructions
};

class Knowledge {
public:
    virtual ~Knowledge() = default;

    // The condensed profile of the user; none while no profile or no summary is stored.
    virtual Result<std::optional<std::string>> profile_summary() const = 0;
    // The skills assigned to the agent, in the order the store gives them.
    virtual Result<std::vector<SkillText>> skills(std::string_view agent_name) const = 0;
};

}  // namespace tarvenix::agent
