/*
 * Builds the HTTP request for a prompt in each of three API styles and reads text back out of the
 * replies. build_request picks the style from the provider's kind, has the matching body function
 * split the prompt and shape the JSON, and adds the key header. Replies can be read in two ways
 * that agree on where the text lies: extract_answer and extract_piece search a parsed tree, while
 * read_answer and read_piece walk the raw text and leave the Messages style to the tree. A change
 * to a path or a body field has to be made in both forms.
 */
#include "models/request_forms.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/utf8.h"
#include "json/reader.h"
#include "json/writer.h"
#include "models/json_walk.h"

namespace tarvenix::models {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kSystemHead = "SYSTEM: ";
constexpr std::string_view kUserMarker = "\n\nUSER: ";
constexpr std::string_view kThinkTag = "<|think|>";
constexpr std::string_view kJsonInstruction = "\n\nPlease output valid JSON only.";
constexpr int kMaxTokens = 4096;

// Other values, "minimal" or "HIGH" for example, are left out of the request without an error; the
// comparison is case-sensitive.
bool honoured_effort(const std::optional<std::string>& effort) {
    return effort && (*effort == "low" || *effort == "medium" || *effort == "high");
}

// Messages style: the thinking budget of an effort. "high" raises max_tokens above its budget,
// because the service takes a budget only below max_tokens.
int thinking_budget(std::string_view effort) {
    // The low and medium budgets both fit under kMaxTokens, 4096, so only the last one needs a
    // raised limit. Callers check honoured_effort first, since anything else would land on 16000.
    if (effort == "low") return 1024;
    if (effort == "medium") return 4000;
    return 16000;
}

Json text_parts(const std::string& text) { return Json{{"parts", Json::array({Json{{"text", text}}})}}; }

// Tree form of the chat body, used when chat_body_text declines. Both must yield the same fields
// under the same conditions.
Json chat_body(const ResolvedProvider& p, std::string_view prompt, RequestMode mode) {
    SplitPrompt split = split_prompt(prompt);
    // A JSON request whose "SYSTEM: " head has no marker goes out untagged.
    bool untagged = mode == RequestMode::Json && !split.system && prompt.starts_with(kSystemHead);
    // Runs after the split, because the tag goes into the system text when there is one.
    if (!untagged) add_think_tag(p.model, split);
    Json messages = Json::array();
    if (split.system) messages.push_back({{"content", *split.system}, {"role", "system"}});
    messages.push_back({{"content", split.user}, {"role", "user"}});
    Json body = {{"messages", std::move(messages)}, {"model", p.model}};
    if (mode == RequestMode::Stream) {
        // A streamed chat request carries no reasoning_effort, even when one is configured.
        body["stream"] = true;
    } else if (honoured_effort(p.reasoning_effort)) {
        body["reasoning_effort"] = *p.reasoning_effort;
    }
    return body;
}

// The chat body written straight into its text, as the tree above would dump it: the prompt is
// most of a turn's bytes, and a tree of it copies it once more and escapes it more slowly. The
// writer and the tree's dump differ only in how they replace bytes that are not UTF-8, so such
// a prompt still goes through the tree.
std::optional<std::string> chat_body_text(const ResolvedProvider& p, std::string_view prompt, RequestMode mode) {
    // Everything that ends up in the body is checked: prompt, model and effort. One invalid byte
    // in any of them sends the whole request through the tree.
    if (!utf8::is_valid(prompt) || !utf8::is_valid(p.model) ||
        (p.reasoning_effort && !utf8::is_valid(*p.reasoning_effort))) {
        return std::nullopt;
    }
    SplitPrompt split = split_prompt(prompt);
    bool untagged = mode == RequestMode::Json && !split.system && prompt.starts_with(kSystemHead);
    if (!untagged) add_think_tag(p.model, split);
    std::string out;
    // Only a starting size that leaves room for keys and punctuation; escapes can still make the
    // text grow.
    out.reserve(prompt.size() + p.model.size() + 128);
    json::Writer w(out);
    auto message = [&](std::string_view content, std::string_view role) {
        w.begin_object();
        w.key("content");
        w.string(content);
        w.key("role");
        w.string(role);
        w.end_object();
    };
    // Keys in the sorted order of the tree's object.
    w.begin_object();
    w.key("messages");
    w.begin_array();
    if (split.system) message(*split.system, "system");
    message(split.user, "user");
    w.end_array();
    w.key("model");
    w.string(p.model);
    // At most one of the two optional keys is written, and both sort after "model", so the key
    // order holds either way.
    if (mode == RequestMode::Stream) {
        w.key("stream");
        w.boolean(true);
    } else if (honoured_effort(p.reasoning_effort)) {
        w.key("reasoning_effort");
        w.string(*p.reasoning_effort);
    }
    w.end_object();
    return out;
}

Json messages_body(const ResolvedProvider& p, std::string_view prompt, RequestMode mode) {
    SplitPrompt split;
    if (mode == RequestMode::Json) {
        // A JSON request is not split here: a "SYSTEM: " head stays in the user text, and the
        // instruction is put at the very end.
        split.user = std::string(prompt) + std::string(kJsonInstruction);
    } else {
        split = split_prompt(prompt);
    }
    Json body = {{"max_tokens", kMaxTokens},
                 {"messages", Json::array({Json{{"content", split.user}, {"role", "user"}}})},
                 {"model", p.model}};
    if (split.system) body["system"] = *split.system;
    if (honoured_effort(p.reasoning_effort)) {
        int budget = thinking_budget(*p.reasoning_effort);
        body["thinking"] = {{"budget_tokens", budget}, {"type", "enabled"}};
        // For "high" this gives 16000 + 4096 = 20096, which leaves the usual 4096 tokens for the
        // answer beyond the thinking.
        if (*p.reasoning_effort == "high") body["max_tokens"] = budget + kMaxTokens;
    }
    if (mode == RequestMode::Stream) body["stream"] = true;
    return body;
}

// The model is absent because this style names it in the address. JSON mode passes the prompt
// unsplit and asks for JSON through the response type instead of through added words.
Json gemini_body(std::string_view prompt, RequestMode mode) {
    if (mode == RequestMode::Json) {
        return {{"contents", Json::array({text_parts(std::string(prompt))})},
                {"generationConfig", {{"responseMimeType", "application/json"}}}};
    }
    SplitPrompt split = split_prompt(prompt);
    Json body = {{"contents", Json::array({text_parts(split.user)})}};
    if (split.system) body["systemInstruction"] = text_parts(*split.system);
    return body;
}

// Follows `path` (object keys and array indexes); null when any step finds nothing.
const Json* follow(const Json& value, std::initializer_list<std::variant<std::string_view, size_t>> path) {
    // The result points into `value` and is valid only as long as that tree is.
    const Json* at = &value;
    for (const auto& step : path) {
        if (const auto* key = std::get_if<std::string_view>(&step)) {
            if (!at->is_object()) return nullptr;
            auto it = at->find(*key);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else {
            size_t i = std::get<size_t>(step);
            // The bounds check is needed because the const operator[] does not make one.
            if (!at->is_array() || i >= at->size()) return nullptr;
            at = &(*at)[i];
        }
    }
    return at;
}

// A missing value and one of another type, such as a null content, both become the empty text.
std::string string_at(const Json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

// Keeps two outcomes apart: nullopt means the text is not exactly one well-formed document, the
// empty string means it is but holds no string at that place.
std::optional<std::string> string_along(std::string_view text, std::span<const std::string_view> way) {
    json::Reader r(text);
    std::string out;
    // As follow() and string_at() find it in the tree: the string at the end of `way`, or empty.
    auto string = [](json::Reader& at, std::string& s) {
        return at.peek() == '"' ? at.read_string(s) : at.skip_value();
    };
    if (!read_along(r, way, out, string) || !r.at_end()) return std::nullopt;
    return out;
}

// These paths mirror those in extract_answer and extract_piece; an empty step stands for the first
// element of an array.
constexpr std::string_view kChatAnswer[] = {"choices", "", "message", "content"};
constexpr std::string_view kChatPiece[] = {"choices", "", "delta", "content"};
constexpr std::string_view kGeminiText[] = {"candidates", "", "content", "parts", "", "text"};

}  // namespace

SplitPrompt split_prompt(std::string_view prompt) {
    if (prompt.starts_with(kSystemHead)) {
        auto marker = prompt.find(kUserMarker);
        if (marker != std::string_view::npos) {
            // The marker begins with a line break, which the head does not contain, so it lies at
            // 8 or later and the subtraction cannot wrap. For "SYSTEM: Be brief.\n\nUSER: Hi" it
            // is at 17: the system text is 17 - 8 = 9 characters, and the user text starts at 25.
            return {std::string(prompt.substr(kSystemHead.size(), marker - kSystemHead.size())),
                    std::string(prompt.substr(marker + kUserMarker.size()))};
        }
    }
    // Without both head and marker the whole prompt is the user text, with any "SYSTEM: " head
    // left in it.
    return {std::nullopt, std::string(prompt)};
}

void add_think_tag(std::string_view model, SplitPrompt& prompt) {
    // Matches anywhere in the name and in any ASCII case, so "google/Gemma-3" counts.
    if (ascii::lowered(model).find("gemma") == std::string::npos) return;
    std::string& target = prompt.system ? *prompt.system : prompt.user;
    // Searching first keeps a repeated call, or a prompt that already carries the tag, from
    // getting a second one.
    if (target.find(kThinkTag) == std::string::npos) target.insert(0, kThinkTag);
}

net::Request build_request(const ResolvedProvider& p, std::string_view prompt, RequestMode mode) {
    net::Request req;
    switch (api_style(p.kind)) {
        case ApiStyle::ChatCompletions: {
            auto body = chat_body_text(p, prompt, mode);
            // The tree is built only when the direct writer has declined.
            req = net::Request::post_json(p.base_url + "/chat/completions",
                                          body ? std::move(*body) : dump_compact(chat_body(p, prompt, mode)));
            req.header("Authorization", "Bearer " + p.api_key);
            break;
        }
        case ApiStyle::Messages:
            req = net::Request::post_json(p.base_url, dump_compact(messages_body(p, prompt, mode)));
            req.header("x-api-key", p.api_key).header("anthropic-version", "2023-06-01");
            break;
        case ApiStyle::GenerateContent: {
            // The alt=sse parameter makes Gemini stream server-sent events instead of one JSON
            // array.
            std::string operation = mode == RequestMode::Stream ? ":streamGenerateContent?alt=sse" : ":generateContent";
            // Only the model is encoded; the operation is added afterwards, so its colon and query
            // stay intact.
            req = net::Request::post_json(p.base_url + "/" + net::percent_encode(p.model) + operation,
                                          dump_compact(gemini_body(prompt, mode)));
            req.header("x-goog-api-key", p.api_key);
            break;
        }
    }
    if (mode == RequestMode::Stream) req.header("Accept", "text/event-stream");
    return req;
}

std::string extract_answer(ApiStyle style, const Json& reply) {
    switch (style) {
        case ApiStyle::ChatCompletions: return string_at(follow(reply, {"choices", size_t{0}, "message", "content"}));
        case ApiStyle::Messages: {
            const Json* content = follow(reply, {"content"});
            if (!content || !content->is_array()) return "";
            // Takes the first block with a string under "text", whatever its type. A thinking
            // block placed first has no such member and is passed over.
            for (const auto& block : *content) {
                const Json* text = follow(block, {"text"});
                if (text && text->is_string()) return text->get<std::string>();
            }
            return "";
        }
        case ApiStyle::GenerateContent:
            return string_at(follow(reply, {"candidates", size_t{0}, "content", "parts", size_t{0}, "text"}));
    }
    return "";
}

std::string extract_piece(ApiStyle style, const Json& event) {
    switch (style) {
        case ApiStyle::ChatCompletions: return string_at(follow(event, {"choices", size_t{0}, "delta", "content"}));
        case ApiStyle::Messages: {
            const Json* type = follow(event, {"type"});
            // Other events, such as message_start or ping, give the empty text. So does a thinking
            // delta, which passes this test but has no "text".
            if (!type || *type != "content_block_delta") return "";
            return string_at(follow(event, {"delta", "text"}));
        }
        case ApiStyle::GenerateContent:
            return string_at(follow(event, {"candidates", size_t{0}, "content", "parts", size_t{0}, "text"}));
    }
    return "";
}

std::optional<std::string> read_answer(ApiStyle style, std::string_view reply) {
    switch (style) {
        case ApiStyle::ChatCompletions: return string_along(reply, kChatAnswer);
        case ApiStyle::GenerateContent: return string_along(reply, kGeminiText);
        case ApiStyle::Messages: return std::nullopt;  // the first text block of an array
    }
    return std::nullopt;
}

std::optional<std::string> read_piece(ApiStyle style, std::string_view event) {
    switch (style) {
        case ApiStyle::ChatCompletions: return string_along(event, kChatPiece);
        case ApiStyle::GenerateContent: return string_along(event, kGeminiText);
        case ApiStyle::Messages: return std::nullopt;  // its end and its pieces are told by "type"
    }
    return std::nullopt;
}

// Writes one line and leaves non-ASCII characters unescaped. Invalid UTF-8 is replaced by U+FFFD,
// where the default handler would throw.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace tarvenix::models
