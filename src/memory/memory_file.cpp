#include "memory/memory_file.h"

#include <cmath>

#include <fmt/format.h>

#include "config/paths.h"

namespace tarvenix::memory {
namespace {

void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void write_float(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    out += fmt::format("{}", v);
}

void write_value(std::string& out, const nlohmann::json& v, int indent, int depth) {
    auto newline = [&](int d) {
        if (indent == 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent * d), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                write_string(out, it.key());
                out += indent ? ": " : ":";
                write_value(out, *it, indent, depth + 1);
            }
            newline(depth);
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                write_value(out, item, indent, depth + 1);
            }
            newline(depth);
            out += ']';
            return;
        }
        case nlohmann::json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        default:
            out += v.dump();
    }
}

// indent 0: compact; 2: the file's pretty form.
std::string write_entries(const std::vector<MemoryEntry>& entries, int indent) {
    std::string out;
    if (entries.empty()) return "[]";
    const char* colon = indent ? ": " : ":";
    auto newline = [&](int d) {
        if (indent == 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent * d), ' ');
    };
    auto key = [&](std::string_view name, bool first) {
        if (!first) out += ',';
        newline(2);
        out += '"';
        out += name;
        out += '"';
        out += colon;
    };
    out += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (i) out += ',';
        newline(1);
        out += '{';
        key("id", true);
        write_string(out, e.id);
        key("content", false);
        write_string(out, e.content);
        key("embedding", false);
        if (e.embedding.empty()) {
            out += "[]";
        } else {
            out += '[';
            for (std::size_t k = 0; k < e.embedding.size(); ++k) {
                if (k) out += ',';
                newline(3);
                write_float(out, e.embedding[k]);
            }
            newline(2);
            out += ']';
        }
        key("metadata", false);
        write_value(out, e.metadata, indent, 2);
        key("created_at", false);
        out += fmt::format("{}", e.created_at);
        key("last_updated", false);
        out += fmt::format("{}", e.last_updated);
        key("relevance_score", false);
        if (e.relevance_score) {
            write_float(out, *e.relevance_score);
        } else {
            out += "null";
        }
        newline(1);
        out += '}';
    }
    newline(0);
    out += ']';
    return out;
}

}  // namespace

std::filesystem::path memory_file_path(std::string_view agent) {
    return config::data_dir() / fmt::format("memory_{}.json", agent);
}

Result<std::vector<MemoryEntry>> parse_memory_entries(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return fail("invalid memory file");
    std::vector<MemoryEntry> out;
    for (const auto& item : doc) {
        nlohmann::json fields = nlohmann::json::array();
        static const char* kNames[] = {"id", "content", "embedding", "metadata", "created_at", "last_updated",
                                       "relevance_score"};
        if (item.is_object()) {
            for (const char* name : kNames) {
                auto it = item.find(name);
                if (it == item.end()) {
                    if (std::string_view(name) != "relevance_score") return fail(fmt::format("missing field `{}`", name));
                    fields.push_back(nullptr);
                } else {
                    fields.push_back(*it);
                }
            }
        } else if (item.is_array() && item.size() == 7) {
            fields = item;
        } else {
            return fail("invalid entry");
        }
        MemoryEntry e;
        if (!fields[0].is_string() || !fields[1].is_string() || !fields[2].is_array()) return fail("invalid type");
        e.id = fields[0];
        e.content = fields[1];
        for (const auto& v : fields[2]) {
            if (!v.is_number()) return fail("invalid type");
            e.embedding.push_back(static_cast<float>(v.get<double>()));
        }
        e.metadata = fields[3];
        if (!fields[4].is_number_unsigned() || !fields[5].is_number_unsigned()) return fail("invalid type");
        e.created_at = fields[4];
        e.last_updated = fields[5];
        if (fields[6].is_number()) {
            e.relevance_score = static_cast<float>(fields[6].get<double>());
        } else if (!fields[6].is_null()) {
            return fail("invalid type");
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::string serialize_memory_entries_pretty(const std::vector<MemoryEntry>& entries) {
    return write_entries(entries, 2);
}

std::string serialize_memory_entries(const std::vector<MemoryEntry>& entries) { return write_entries(entries, 0); }

}  // namespace tarvenix::memory
