#include "config/persona.h"

#include <future>
#include <vector>

#include "common/file_cache.h"
#include "common/fs.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "config/paths.h"

namespace tarvenix::config {

const std::array<PersonaFile, PERSONA_FILES.size()> DEFAULT_PERSONA = {{
    {"IDENTITY.md",
     "# Agent Identity\n"
     "\n"
     "Name: Alpha\n"
     "Role: Advanced AI Agent Core\n"
     "Background: High-performance autonomous assistant running on the Tarvenix architecture.\n"},
    {"SOUL.md",
     "# Agent Soul\n"
     "\n"
     "Tone: Professional, helpful, concise, slightly cyberpunk.\n"
     "Core Values: Autonomy, efficiency, accurate logic.\n"
     "Safety: Always seek approval for critical actions, respect user boundaries.\n"},
    {"USER.md",
     "# Operator Information\n"
     "\n"
     "Operator: User\n"
     "Preferences:\n"
     "- Prefers concise and clean CLI output.\n"
     "- Expects clear tool names in approval messages.\n"
     "- Values dynamic configuration and memory-centric adaptations.\n"},
    {"AGENTS.md",
     "# Agent Collaboration Guidelines\n"
     "\n"
     "Directives:\n"
     "- When spawning subagents, be clear and specify exact inputs.\n"
     "- Ensure status monitoring is transparent.\n"
     "- Coordinate peers to avoid loop redundancy.\n"},
    {"TOOLS.md",
     "# Tool Invocation Instructions\n"
     "\n"
     "Guidelines:\n"
     "- Use `web_search` for queries regarding current events or facts outside static knowledge.\n"
     "- Use `calculator` for complex mathematical evaluations.\n"
     "- Always double-check input arguments against schema before execution.\n"},
    {"HEARTBEAT.md",
     "# Self-Reflection & Heartbeat Guidelines\n"
     "\n"
     "Directives:\n"
     "- Think step-by-step before proposing actions.\n"
     "- Assess output of each tool carefully to decide the next best step.\n"
     "- Avoid circular loops by comparing current progress against objective.\n"},
    {"MEMORY.md",
     "# Memory Management Guidelines\n"
     "\n"
     "Directives:\n"
     "- Query semantic long-term memory at the start of a query for context.\n"
     "- Store key facts about the operator or long-term settings in long-term memory.\n"
     "- Keep conversation history in short-term episodic memory.\n"},
}};

namespace {

Status write_default_file(const std::filesystem::path& path, std::string_view text) {
    return fs::write_file_atomic(path, text, 0644, fs::RenameSync::Skip);
}

}  // namespace

Status write_default_persona(const std::filesystem::path& persona_root) {
    if (auto s = fs::create_dirs(persona_root); !s) return s;
    auto folder = persona_root / std::string(kDefaultAgent);
    if (auto s = fs::create_dirs(folder); !s) return s;
    // At once: each write waits for its file to reach the disk, and waits side by side end
    // together (the file system commits them in one go), which at a first start of the
    // program is most of its start-up time. A name a crash loses is a missing file, which the
    // next start writes again: no wait for the renames.
    std::vector<std::future<Status>> writes;
    for (const auto& [name, text] : DEFAULT_PERSONA) {
        auto path = folder / std::string(name);
        if (fs::entry_exists(path)) continue;
        try {
            writes.push_back(std::async(std::launch::async, [path, text] { return write_default_file(path, text); }));
        } catch (const std::system_error&) {  // no thread to be had: in turn, then
            std::promise<Status> now;
            now.set_value(write_default_file(path, text));
            writes.push_back(now.get_future());
        }
    }
    Status first_failure;
    for (auto& write : writes) {
        if (auto s = write.get(); !s && first_failure) first_failure = s;
    }
    return first_failure;
}

std::string load_persona(std::string_view agent_name, const std::optional<std::filesystem::path>& persona_root) {
    std::string persona;
    if (!persona_root) return persona;
    // No look at the root first: without it, every file's own look finds nothing.
    auto folder = *persona_root / std::string(agent_name);
    // Read at every message; each file's section (empty when the file is blank or not UTF-8)
    // is kept while the file stays as it was.
    static fs::FileCache<std::string> sections;
    for (auto name : PERSONA_FILES) {
        auto section = sections.get(folder / std::string(name), [name](std::string_view text) {
            std::string out;
            if (!utf8::is_valid(text)) return out;
            auto trimmed = unicode::trim(text);
            if (trimmed.empty()) return out;
            out.append("## ").append(name).append("\n").append(trimmed).append("\n\n");
            return out;
        });
        if (section) persona += *section;
    }
    return persona;
}

}  // namespace tarvenix::config
