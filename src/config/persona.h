// An agent's persona: the Markdown files of PERSONA_FILES in persona/<agent>, joined into one text for
// its prompt, and the first-run texts of the default agent.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvenix::config {

// Every walk over an agent's persona files goes in this order.
inline constexpr auto PERSONA_FILES = std::to_array<std::string_view>({
    "IDENTITY.md",
    "SOUL.md",
    "USER.md",
    "AGENTS.md",
    "TOOLS.md",
    "HEARTBEAT.md",
    "MEMORY.md",
});

struct PersonaFile {
    std::string_view name;
    std::string_view text;
};

// The default agent's first-run text of each file, in PERSONA_FILES order.
extern const std::array<PersonaFile, PERSONA_FILES.size()> DEFAULT_PERSONA;

// Creates `persona_root` and its Alpha folder, then writes each persona file of Alpha that
// is missing (anything of that name, an empty file or a folder, counts as present). Stops
// at the first failure with the OS error; later files are not attempted.
Status write_default_persona(const std::filesystem::path& persona_root);

// "## {file}\n{trimmed text}\n\n" for each persona file of the agent that exists, reads as
// UTF-8 and is not blank, in order. Empty without a root folder or when it is missing.
std::string load_persona(std::string_view agent_name, const std::optional<std::filesystem::path>& persona_root);

}  // namespace tarvenix::config
