// Skills (named blocks of instructions) and their assignment to agents. Agent names and
// skill ids are compared exactly; an assignment may name an id that no skill has.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvenix::db {

struct Skill {
    std::string id;
    std::string name;
    std::string description;
    std::string content;

    bool operator==(const Skill&) const = default;
};

// Replaces a row of the same id; assignments are kept.
Status save_skill(const Skill& skill);
Result<std::vector<Skill>> list_skills();
// Removes the skill and every assignment of its id, together or not at all.
Status delete_skill(std::string_view id);
Result<std::vector<std::string>> list_agent_skill_ids(std::string_view agent_name);
// Replaces the agent's whole set in one transaction: after a failure (a repeated id, say)
// the agent keeps exactly the set it had.
Status set_agent_skills(std::string_view agent_name, std::span<const std::string> skill_ids);
// The skills assigned to the agent; ids with no skill are left out.
Result<std::vector<Skill>> list_agent_skills(std::string_view agent_name);

}  // namespace tarvenix::db
