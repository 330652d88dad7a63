#include "tools/schema_check.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/internal/json_pointer.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace tarvenix::tools {
namespace {

using Json = nlohmann::json;
using valijson::ValidationResults;
using valijson::adapters::Adapter;

// valijson matches `pattern` and `format` with std::regex, which recurses once per character
// of the text (a long input overflows the stack) and may backtrack for ever. They are moved to
// keywords of their own before valijson reads the schema, and matched here with ICU, whose
// engine keeps its backtracking on a bounded heap stack and stops at a time limit.
constexpr int32_t kMatchTimeLimit = 2000;       // steps of ICU's engine, each about a millisecond
constexpr int32_t kMatchStackLimit = 32 << 20;  // bytes
// valijson resolves a pointer one recursion per step and checks ids with std::regex as well.
constexpr size_t kMaxReference = 4096;
// patternProperties stays with valijson's std::regex: longer property names are not matched.
constexpr size_t kMaxPatternPropertyName = 1024;

// Members whose value is one schema, a list of schemas or a map of names to schemas.
constexpr std::string_view kSchemaMembers[] = {
    "additionalItems", "additionalProperties", "contains", "else", "if", "items", "not", "propertyNames", "then"};
constexpr std::string_view kSchemaLists[] = {"allOf", "anyOf", "items", "oneOf"};
constexpr std::string_view kSchemaMaps[] = {"dependencies", "patternProperties", "properties"};

// Draft 6 has no parser of its own: its keywords are a subset of draft 7's.
valijson::SchemaParser::Version draft_of(const Json& schema) {
    if (schema.is_object()) {
        auto it = schema.find("$schema");
        if (it != schema.end() && it->is_string()) {
            std::string_view uri = it->get_ref<const std::string&>();
            if (uri.find("draft-04") != std::string_view::npos) return valijson::SchemaParser::kDraft4;
        }
    }
    return valijson::SchemaParser::kDraft7;
}

// ICU builds the tables all its expressions share at its first compile, behind atomics of its
// own code. A first compile under a C++ static orders every later compile after it, in a way
// ThreadSanitizer sees too: without it, a matcher reading those tables on one thread looked
// like a race with their making on another.
void set_up_shared_regex_tables() {
    static const bool ready = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        std::unique_ptr<icu::RegexPattern>(icu::RegexPattern::compile(icu::UnicodeString(u"a"), 0, where, status));
        return true;
    }();
    (void)ready;
}

// One ICU pattern, compiled once and shared by the copies valijson makes of a constraint.
class Regex {
public:
    explicit Regex(const std::string& pattern) {
        set_up_shared_regex_tables();
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        compiled_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
        if (U_FAILURE(status)) {
            compiled_.reset();
            error_ = fmt::format("{} at offset {}", u_errorName(status), where.offset);
        }
    }

    // Whether the pattern occurs in `text` (`whole`: matches all of it). Fails with the reason
    // when the pattern did not compile or the match hit a limit.
    Result<bool> matches(const std::string& text, bool whole) const {
        if (!compiled_) return fail("cannot compile it: " + error_);
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
        std::unique_ptr<icu::RegexMatcher> matcher(compiled_->matcher(input, status));
        if (matcher) {
            matcher->setTimeLimit(kMatchTimeLimit, status);
            matcher->setStackLimit(kMatchStackLimit, status);
        }
        bool found = U_SUCCESS(status) && (whole ? matcher->matches(status) : matcher->find(status));
        if (status == U_REGEX_TIME_OUT) return fail("the match took too long");
        if (status == U_REGEX_STACK_OVERFLOW) return fail("the match needed too much memory");
        if (U_FAILURE(status)) return fail(std::string("the match failed: ") + u_errorName(status));
        return found;
    }

private:
    std::unique_ptr<icu::RegexPattern> compiled_;
    std::string error_;
};

// A check of string values that valijson runs as one of its own constraints.
template <typename Self>
class StringCheck : public valijson::constraints::PolyConstraint {
public:
    bool validate(const Adapter& target, const std::vector<std::string>& context,
                  ValidationResults* results) const override {
        if (!target.isString()) return true;
        std::string problem = static_cast<const Self*>(this)->check(target.asString());
        if (problem.empty()) return true;
        if (results) results->pushError(context, problem);
        return false;
    }

private:
    Constraint* cloneInto(void* memory) const override { return new (memory) Self(*static_cast<const Self*>(this)); }
    size_t sizeOf() const override { return sizeof(Self); }
};

// A JSON Schema pattern in ICU's dialect, which is close to ECMAScript's except that `$` also
// matches before a final line end: outside brackets it becomes `\z`, the end of the text.
std::string icu_pattern(std::string_view pattern) {
    std::string out;
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            out += c;
            out += pattern[++i];
            continue;
        }
        if (c == '[') in_class = true;
        if (c == ']') in_class = false;
        if (c == '$' && !in_class) {
            out += "\\z";
        } else {
            out += c;
        }
    }
    return out;
}

class PatternCheck final : public StringCheck<PatternCheck> {
public:
    explicit PatternCheck(std::string_view pattern) : regex_(std::make_shared<const Regex>(icu_pattern(pattern))) {}
    // The problem with `text`, empty when it matches.
    std::string check(const std::string& text) const {
        auto found = regex_->matches(text, false);
        if (!found) return "Failed to match regex specified by 'pattern' constraint: " + found.error().message() + ".";
        if (!*found) return "Failed to match regex specified by 'pattern' constraint.";
        return {};
    }

private:
    std::shared_ptr<const Regex> regex_;
};

// The formats valijson knows, with its own expressions; other formats are not checked.
class FormatCheck final : public StringCheck<FormatCheck> {
public:
    explicit FormatCheck(std::string format) : format_(std::move(format)) {}
    std::string check(const std::string& text) const {
        static const Regex date("^([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])$");
        static const Regex time(
            "^([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]|60)(\\.[0-9]+)?"
            "(([Zz])|([\\+\\-]([01][0-9]|2[0-3]):[0-5][0-9]))$");
        static const Regex date_time(
            "^([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])[Tt]([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]|60)"
            "(\\.[0-9]+)?(([Zz])|([\\+\\-]([01][0-9]|2[0-3]):[0-5][0-9]))$");
        const Regex* regex = format_ == "date"        ? &date
                             : format_ == "time"      ? &time
                             : format_ == "date-time" ? &date_time
                                                      : nullptr;
        if (!regex) return {};
        std::string problem = "String should be a valid " + format_;
        auto found = regex->matches(text, true);
        if (!found || !*found) return problem;
        if (format_ == "time") return {};
        // The expression checked the digits; the day must also exist in its month.
        size_t day_end = format_ == "date" ? text.size() : text.find_first_of("Tt");
        int month = std::stoi(text.substr(day_end - 5, 2));
        int day = std::stoi(text.substr(day_end - 2, 2));
        int days = month == 2 ? 29 : (month <= 7) == (month % 2 == 1) ? 31 : 30;
        return day <= days ? std::string() : problem;
    }

private:
    std::string format_;
};

class PatternBuilder final : public valijson::ConstraintBuilder {
public:
    valijson::constraints::Constraint* make(const Adapter& node) const override {
        std::string pattern;
        if (!node.getString(pattern)) throw std::runtime_error("Expected a string value for 'pattern' constraint.");
        return new PatternCheck(pattern);
    }
};

class FormatBuilder final : public valijson::ConstraintBuilder {
public:
    valijson::constraints::Constraint* make(const Adapter& node) const override {
        std::string format;
        if (!node.getString(format) || format.empty()) {
            throw std::runtime_error("Expected a string value for 'format' constraint.");
        }
        return new FormatCheck(std::move(format));
    }
};

// Prepares a copy of a schema for valijson: `pattern` and `format` go to keywords that no
// member of the document uses, and every chain of `$ref`s is followed once, so that one that
// only leads to other references is refused instead of recursing until the stack runs out.
class SchemaRewrite {
public:
    explicit SchemaRewrite(Json& root) : root_(root) { survey(); }

    Status run() {
        std::vector<Json*> pending{&root_};
        while (!pending.empty()) {
            Json* node = follow(pending.back());
            pending.pop_back();
            if (!error_.empty()) return fail(error_);
            if (!node || !node->is_object() || !walked_.insert(node).second) continue;
            if (auto id = node->find("id"); id != node->end() && id->is_string() && id->size() > kMaxReference) {
                return fail(fmt::format("'id' longer than {} bytes", kMaxReference));
            }
            move_string(*node, "pattern", pattern_keyword_);
            move_string(*node, "format", format_keyword_);
            if (node->contains("patternProperties")) has_pattern_properties_ = true;
            for (std::string_view key : kSchemaMembers) {
                if (auto it = node->find(key); it != node->end() && !it->is_array()) pending.push_back(&*it);
            }
            for (std::string_view key : kSchemaLists) {
                if (auto it = node->find(key); it != node->end() && it->is_array()) {
                    for (auto& item : *it) pending.push_back(&item);
                }
            }
            for (std::string_view key : kSchemaMaps) {
                if (auto it = node->find(key); it != node->end() && it->is_object()) {
                    for (auto& member : *it) pending.push_back(&member);
                }
            }
        }
        return {};
    }

    const std::string& pattern_keyword() const { return pattern_keyword_; }
    const std::string& format_keyword() const { return format_keyword_; }
    bool has_pattern_properties() const { return has_pattern_properties_; }

private:
    // Picks keywords that no member uses and notes the ids, whose references stay local.
    void survey() {
        std::unordered_set<std::string> keys;
        std::vector<const Json*> pending{&root_};
        while (!pending.empty()) {
            const Json* node = pending.back();
            pending.pop_back();
            if (node->is_object()) {
                for (const auto& [key, value] : node->items()) {
                    if (key.starts_with('(')) keys.insert(key);
                    if (key == "id" && value.is_string()) ids_.insert(value.get<std::string>());
                    pending.push_back(&value);
                }
            } else if (node->is_array()) {
                for (const auto& item : *node) pending.push_back(&item);
            }
        }
        auto unused = [&](std::string name) {
            while (keys.contains(name)) name += "'";
            return name;
        };
        pattern_keyword_ = unused("(pattern)");
        format_keyword_ = unused("(format)");
    }

    // Only string values move: nothing else in the walk points at one.
    static void move_string(Json& node, const char* from, const std::string& to) {
        auto it = node.find(from);
        if (it == node.end() || !it->is_string()) return;
        Json value = std::move(*it);
        node.erase(it);
        node[to] = std::move(value);
    }

    // The node a chain of references ends at; null where it leaves this document or cannot be
    // resolved (valijson reports those), and null with error_ set where it loops.
    Json* follow(Json* node) {
        std::vector<Json*> chain;
        std::unordered_set<const Json*> seen;
        while (node->is_object()) {
            if (auto known = ends_.find(node); known != ends_.end()) {
                node = known->second;
                break;
            }
            auto ref = node->find("$ref");
            if (ref == node->end()) break;
            if (!ref->is_string()) return nullptr;
            const std::string& text = ref->get_ref<const std::string&>();
            if (text.size() > kMaxReference) {
                error_ = fmt::format("JSON reference longer than {} bytes", kMaxReference);
                return nullptr;
            }
            if (!seen.insert(node).second) {
                error_ = fmt::format("JSON reference '{}' is part of a loop that never reaches a schema", text);
                return nullptr;
            }
            chain.push_back(node);
            node = resolve(text);
            if (!node) return nullptr;
        }
        if (node->is_object()) {
            for (Json* link : chain) ends_[link] = node;
        }
        return node;
    }

    // The node a reference names in this document, resolved as valijson does; null for another
    // document or a pointer that names nothing.
    Json* resolve(const std::string& reference) {
        size_t hash = reference.find('#');
        std::string uri = reference.substr(0, hash);
        if (uri.find("://") != std::string::npos && !ids_.contains(uri)) return nullptr;
        std::string pointer = hash == std::string::npos ? "" : reference.substr(hash + 1);
        pointer.erase(pointer.find_last_not_of('/') + 1);

        Json* node = &root_;
        for (size_t at = 0; at < pointer.size();) {
            if (pointer[at] != '/') return nullptr;
            size_t next = std::min(pointer.find('/', at + 1), pointer.size());
            std::string token;
            try {
                token = valijson::internal::json_pointer::extractReferenceToken(pointer.begin() + at + 1,
                                                                                pointer.begin() + next);
            } catch (const std::exception&) {
                return nullptr;
            }
            at = next;
            if (token.empty()) continue;
            if (node->is_array()) {
                size_t index;
                try {
                    index = std::stoul(token);
                } catch (const std::exception&) {
                    return nullptr;
                }
                if (index >= node->size()) return nullptr;
                node = &(*node)[index];
            } else if (node->is_object()) {
                auto it = node->find(token);
                if (it == node->end()) return nullptr;
                node = &*it;
            } else {
                return nullptr;
            }
        }
        return node;
    }

    Json& root_;
    std::string pattern_keyword_;
    std::string format_keyword_;
    std::unordered_set<std::string> ids_;
    std::unordered_set<const Json*> walked_;
    std::unordered_map<const Json*, Json*> ends_;  // each followed reference to its schema
    bool has_pattern_properties_ = false;
    std::string error_;
};

// The length of the first property name in `input` that is too long for patternProperties.
std::optional<size_t> overlong_name(const Json& input) {
    std::vector<const Json*> pending{&input};
    while (!pending.empty()) {
        const Json* node = pending.back();
        pending.pop_back();
        if (node->is_object()) {
            for (const auto& [key, value] : node->items()) {
                if (key.size() > kMaxPatternPropertyName) return key.size();
                pending.push_back(&value);
            }
        } else if (node->is_array()) {
            for (const auto& item : *node) pending.push_back(&item);
        }
    }
    return std::nullopt;
}

template <typename Builder>
void add_builder(valijson::SchemaParser& parser, const std::string& keyword) {
    auto builder = std::make_unique<Builder>();
    parser.addConstraintBuilder(keyword, builder.get());
    builder.release();  // the parser owns it now
}

// A schema made ready for validation. Validating reads it only, so threads share one.
struct PreparedSchema {
    valijson::Schema schema;
    bool has_pattern_properties = false;
};

Result<std::shared_ptr<const PreparedSchema>> prepare(const Json& schema) {
    Json safe = schema;
    SchemaRewrite rewrite(safe);
    if (auto ready = rewrite.run(); !ready) return fail(ready.error());

    auto prepared = std::make_shared<PreparedSchema>();
    prepared->has_pattern_properties = rewrite.has_pattern_properties();
    try {
        valijson::SchemaParser parser(draft_of(schema));
        add_builder<PatternBuilder>(parser, rewrite.pattern_keyword());
        add_builder<FormatBuilder>(parser, rewrite.format_keyword());
        valijson::adapters::NlohmannJsonAdapter schema_adapter(safe);
        // Without a fetch function a reference to another document fails the preparation.
        parser.populateSchema(schema_adapter, prepared->schema);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return std::shared_ptr<const PreparedSchema>(std::move(prepared));
}

// A turn checks the same few tool schemas at every step, and preparing one costs far more than
// writing it out as a key. Schemas that fail are prepared again each time (and fail again).
constexpr size_t kMaxPreparedSchemas = 256;

Result<std::shared_ptr<const PreparedSchema>> prepared_schema(const Json& schema) {
    static std::mutex mutex;  // guards cache
    static std::unordered_map<std::string, std::shared_ptr<const PreparedSchema>> cache;
    std::string key = schema.dump();
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(key); it != cache.end()) return it->second;
    }
    auto prepared = prepare(schema);
    if (!prepared) return prepared;
    std::lock_guard lock(mutex);
    if (cache.size() >= kMaxPreparedSchemas) cache.clear();  // only schemas made up at run time get here
    cache.emplace(std::move(key), *prepared);
    return prepared;
}

}  // namespace

Result<std::vector<std::string>> schema_violations(const Json& schema, const Json& input) {
    auto prepared = prepared_schema(schema);
    if (!prepared) return fail(prepared.error());

    std::vector<std::string> messages;
    if ((*prepared)->has_pattern_properties) {
        if (auto size = overlong_name(input)) {
            messages.push_back(
                fmt::format("Property name of {} bytes is too long to match against 'patternProperties'.", *size));
            return messages;
        }
    }
    try {
        valijson::Validator validator;
        valijson::ValidationResults results;
        valijson::adapters::NlohmannJsonAdapter input_adapter(input);
        if (!validator.validate((*prepared)->schema, input_adapter, &results)) {
            for (const auto& error : results) messages.push_back(error.description);
            if (messages.empty()) messages.emplace_back("Input does not conform to the schema.");
        }
    } catch (const std::exception& e) {
        // The validator throws only for a schema it accepted but cannot apply.
        return fail(e.what());
    }
    return messages;
}

}  // namespace tarvenix::tools
