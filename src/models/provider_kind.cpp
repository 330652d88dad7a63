/*
 * Maps free-text provider names to kinds, and kinds to their fixed properties, from one constant
 * table. parse_provider_kind reduces the name to lower-case letters and numbers and searches the
 * alias lists; the other public functions go straight to a kind's row through info(). That direct
 * indexing works only while the rows stand in enumeration order, which is checked at compile time.
 * The table is immutable and lives as long as the program, so the views and spans handed out stay
 * valid.
 */
#include "models/provider_kind.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/unicode.h"
#include "common/utf8.h"

namespace tarvenix::models {
namespace {

using K = ProviderKind;
using S = ApiStyle;

// One row of the table. Adding a kind takes an enumerator and a row at the same position.
struct KindInfo {
    ProviderKind kind;
    std::string_view name;
    // Aliases are compared with an already reduced name, so they must be written in lower case
    // without spaces or punctuation; "Mistral-AI" as an alias could not match, "mistralai" does.
    std::array<std::string_view, 2> alias_list;
    // How many slots of alias_list are in use. It must agree with the row: an alias beyond the
    // count is not searched, and a count too high exposes an unused, empty slot.
    size_t alias_count;
    // Decides how requests are built and replies are read for this kind; several kinds share one
    // style.
    ApiStyle style;
    std::string_view base;  // empty: no default address
};

constexpr std::string_view kDashScope = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
// Holds the full endpoint, not just a root, because the Messages style posts to the base address
// itself and appends no route.
constexpr std::string_view kAnthropicMessages = "https://api.anthropic.com/v1/messages";

// In enumeration order; the position of each row is its kind's value.
constexpr std::array<KindInfo, kProviderKindCount> kKinds = {{
    {K::AlibabaModelStudio, "AlibabaModelStudio", {"alibabamodelstudio"}, 1, S::ChatCompletions, kDashScope},
    {K::AmazonBedrock, "AmazonBedrock", {"amazonbedrock"}, 1, S::ChatCompletions, ""},
    {K::AmazonBedrockMantle, "AmazonBedrockMantle", {"amazonbedrockmantle"}, 1, S::ChatCompletions, ""},
    {K::Anthropic, "Anthropic", {"anthropic"}, 1, S::Messages, kAnthropicMessages},
    {K::AnthropicMessagesAPI, "AnthropicMessagesAPI", {"anthropicmessagesapi"}, 1, S::Messages, kAnthropicMessages},
    {K::ArceeAI, "ArceeAI", {"arcee", "arceeai"}, 2, S::ChatCompletions, ""},
    {K::Avian, "Avian", {"avian"}, 1, S::ChatCompletions, ""},
    {K::BytePlus, "BytePlus", {"byteplus"}, 1, S::ChatCompletions, ""},
    {K::Cerebras, "Cerebras", {"cerebras"}, 1, S::ChatCompletions, "https://api.cerebras.ai/v1"},
    {K::Chutes, "Chutes", {"chutes"}, 1, S::ChatCompletions, ""},
    {K::CloudflareAIGateway, "CloudflareAIGateway", {"cloudflare", "cloudflarevigateway"}, 2, S::ChatCompletions, ""},
    {K::Cohere, "Cohere", {"cohere"}, 1, S::ChatCompletions, "https://api.cohere.ai/compatibility/v1"},
    {K::ComfyUI, "ComfyUI", {"comfyui"}, 1, S::ChatCompletions, ""},
    {K::DeepInfra, "DeepInfra", {"deepinfra"}, 1, S::ChatCompletions, "https://api.deepinfra.com/v1/openai"},
    {K::DeepSeek, "DeepSeek", {"deepseek"}, 1, S::ChatCompletions, "https://api.deepseek.com"},
    {K::Ds4LocalDeepSeekV4, "Ds4LocalDeepSeekV4", {"ds4", "localdeepseekv4"}, 2, S::ChatCompletions, ""},
    {K::ElevenLabs, "ElevenLabs", {"elevenlabs"}, 1, S::ChatCompletions, ""},
    {K::Fal, "Fal", {"fal"}, 1, S::ChatCompletions, ""},
    {K::FireworksAI,
     "FireworksAI",
     {"fireworks", "fireworksai"},
     2,
     S::ChatCompletions,
     "https://api.fireworks.ai/inference/v1"},
    {K::GitHubCopilot,
     "GitHubCopilot",
     {"copilot", "githubcopilot"},
     2,
     S::ChatCompletions,
     "https://api.githubcopilot.com"},
    {K::GMICloud, "GMICloud", {"gmicloud"}, 1, S::ChatCompletions, ""},
    {K::GoogleGemini,
     "GoogleGemini",
     {"gemini", "googlegemini"},
     2,
     S::GenerateContent,
     "https://generativelanguage.googleapis.com/v1beta/models"},
    {K::Gradium, "Gradium", {"gradium"}, 1, S::ChatCompletions, ""},
    {K::Groq, "Groq", {"groq"}, 1, S::ChatCompletions, "https://api.groq.com/openai/v1"},
    {K::HuggingFaceInference,
     "HuggingFaceInference",
     {"huggingface", "huggingfaceinference"},
     2,
     S::ChatCompletions,
     ""},
    {K::Inferrs, "Inferrs", {"inferrs"}, 1, S::ChatCompletions, ""},
    {K::Kilocode, "Kilocode", {"kilocode"}, 1, S::ChatCompletions, ""},
    {K::LiteLLM, "LiteLLM", {"litellm"}, 1, S::ChatCompletions, "http://127.0.0.1:4000/v1"},
    {K::LMStudio, "LMStudio", {"lmstudio"}, 1, S::ChatCompletions, "http://127.0.0.1:1234/v1"},
    {K::LongCat, "LongCat", {"longcat"}, 1, S::ChatCompletions, ""},
    {K::MiniMax, "MiniMax", {"minimax"}, 1, S::ChatCompletions, "https://api.minimax.io/v1"},
    {K::MistralAI, "MistralAI", {"mistral", "mistralai"}, 2, S::ChatCompletions, "https://api.mistral.ai/v1"},
    {K::ModelScope, "ModelScope", {"modelscope"}, 1, S::ChatCompletions, ""},
    {K::MoonshotAIKimi, "MoonshotAIKimi", {"kimi", "moonshotai"}, 2, S::ChatCompletions, "https://api.moonshot.ai/v1"},
    {K::NVIDIA, "NVIDIA", {"nvidia"}, 1, S::ChatCompletions, ""},
    {K::NovitaAI, "NovitaAI", {"novita", "novitaai"}, 2, S::ChatCompletions, "https://api.novita.ai/v3/openai"},
    {K::Ollama, "Ollama", {"ollama"}, 1, S::ChatCompletions, "http://127.0.0.1:11434/v1"},
    {K::OllamaCloud, "OllamaCloud", {"ollamacloud"}, 1, S::ChatCompletions, ""},
    {K::OpenAI, "OpenAI", {"openai"}, 1, S::ChatCompletions, "https://api.openai.com/v1"},
    {K::OpenCode, "OpenCode", {"opencode"}, 1, S::ChatCompletions, ""},
    {K::OpenCodeGo, "OpenCodeGo", {"opencodego"}, 1, S::ChatCompletions, ""},
    {K::OpenRouter, "OpenRouter", {"openrouter"}, 1, S::ChatCompletions, "https://openrouter.ai/api/v1"},
    {K::Perplexity, "Perplexity", {"perplexity"}, 1, S::ChatCompletions, "https://api.perplexity.ai"},
    {K::QianfanBaiduAICloud,
     "QianfanBaiduAICloud",
     {"baidu", "qianfan"},
     2,
     S::ChatCompletions,
     "https://qianfan.baidubce.com/v2"},
    {K::QwenCloud, "QwenCloud", {"qwencloud"}, 1, S::ChatCompletions, kDashScope},
    {K::QwenOAuthPortal, "QwenOAuthPortal", {"qwenoauth"}, 1, S::ChatCompletions, ""},
    {K::QwenDashScope, "QwenDashScope", {"dashscope", "qwendashscope"}, 2, S::ChatCompletions, kDashScope},
    {K::Runway, "Runway", {"runway"}, 1, S::ChatCompletions, ""},
    {K::SenseAudio, "SenseAudio", {"senseaudio"}, 1, S::ChatCompletions, ""},
    {K::SGLang, "SGLang", {"sglang"}, 1, S::ChatCompletions, "http://127.0.0.1:30000/v1"},
    {K::ShengSuanYun, "ShengSuanYun", {"shengsuanyun"}, 1, S::ChatCompletions, ""},
    {K::StepFun, "StepFun", {"stepfun"}, 1, S::ChatCompletions, "https://api.stepfun.com/v1"},
    {K::Synthetic, "Synthetic", {"synthetic"}, 1, S::ChatCompletions, ""},
    {K::TencentCloudTokenHub, "TencentCloudTokenHub", {"tencent", "tokenhub"}, 2, S::ChatCompletions, ""},
    {K::TogetherAI, "TogetherAI", {"together", "togetherai"}, 2, S::ChatCompletions, "https://api.together.xyz/v1"},
    {K::VeniceAI, "VeniceAI", {"venice", "veniceai"}, 2, S::ChatCompletions, ""},
    {K::VercelAIGateway, "VercelAIGateway", {"vercel", "vercelvigateway"}, 2, S::ChatCompletions, ""},
    {K::Vivgrid, "Vivgrid", {"vivgrid"}, 1, S::ChatCompletions, ""},
    {K::VLLM, "VLLM", {"vllm"}, 1, S::ChatCompletions, "http://127.0.0.1:8000/v1"},
    {K::VolcengineDoubao,
     "VolcengineDoubao",
     {"doubao", "volcengine"},
     2,
     S::ChatCompletions,
     "https://ark.cn-beijing.volces.com/api/v3"},
    {K::Vydra, "Vydra", {"vydra"}, 1, S::ChatCompletions, ""},
    {K::XAIGrok, "XAIGrok", {"xai", "grok"}, 2, S::ChatCompletions, "https://api.x.ai/v1"},
    {K::XiaomiMiMo, "XiaomiMiMo", {"mimo", "xiaomimimo"}, 2, S::ChatCompletions, ""},
    {K::ZAI, "ZAI", {"zai"}, 1, S::ChatCompletions, ""},
    {K::ZhipuAIGLM, "ZhipuAIGLM", {"glm", "zhipuai"}, 2, S::ChatCompletions, "https://open.bigmodel.cn/api/paas/v4"},
    {K::Unknown, "Unknown", {}, 0, S::ChatCompletions, ""},
}};

// Catches a row that was moved, and also one left out: a short list fills the last rows with zero
// values, whose kind 0 does not equal their index.
constexpr bool table_in_order() {
    for (size_t i = 0; i < kKinds.size(); ++i) {
        if (static_cast<size_t>(kKinds[i].kind) != i) return false;
    }
    return true;
}
// Turns a misplaced row into a build error instead of lookups that answer with another provider's
// address and style.
static_assert(table_in_order());

// Looks a kind up by position, without a search. The reference points into the constant table.
const KindInfo& info(ProviderKind kind) {
    auto i = static_cast<size_t>(kind);
    // A value outside the enumeration, such as one cast from an integer, gets the Unknown row
    // instead of reading past the table. A negative value becomes a huge size_t and takes the same
    // way.
    return kKinds[i < kKinds.size() ? i : static_cast<size_t>(ProviderKind::Unknown)];
}

// Tells what reduce() keeps. Letters are judged by Unicode's Alphabetic property, so scripts other
// than Latin count too.
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    // Numbers go beyond decimal digits: letter-like ones such as Roman numeral signs and others
    // such as superscripts are kept as well. "groq²" therefore does not shrink to "groq" and stays
    // Unknown.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The name lower-cased, with everything but letters and numbers removed.
std::string reduce(std::string_view name) {
    std::string lowered = unicode::to_lower(name);
    std::string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(lowered.data());
    // The ICU macro below works with 32-bit signed offsets.
    auto length = static_cast<int32_t>(lowered.size());
    // The loop header has no increment, because U8_NEXT moves i past each sequence it reads.
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative c for bytes that are not valid UTF-8; those are dropped like
        // punctuation, so a damaged name does not fail here.
        if (c >= 0 && is_alphanumeric(c)) utf8::append_code_point(out, static_cast<char32_t>(c));
    }
    return out;
}

}  // namespace

// "Open AI", "open-ai" and "OPENAI" all reduce to "openai" and give OpenAI. The match is on the
// whole reduced name, not a prefix: "openai2" is Unknown.
ProviderKind parse_provider_kind(std::string_view name) {
    std::string reduced = reduce(name);
    for (const auto& k : kKinds) {
        // Stops at alias_count, not at the array's size. A name such as "--" reduces to nothing
        // and would otherwise equal the unused slot of the first row that has one.
        for (size_t i = 0; i < k.alias_count; ++i) {
            if (k.alias_list[i] == reduced) return k.kind;
        }
    }
    return ProviderKind::Unknown;
}

std::string_view display_name(ProviderKind kind) { return info(kind).name; }

ApiStyle api_style(ProviderKind kind) { return info(kind).style; }

std::optional<std::string_view> default_base_url(ProviderKind kind) {
    const auto& k = info(kind);
    // Turns the table's empty marker into nullopt, so callers need not know about it.
    if (k.base.empty()) return std::nullopt;
    return k.base;
}

std::span<const std::string_view> aliases(ProviderKind kind) {
    const auto& k = info(kind);
    // Covers just the used slots, which makes the span empty for Unknown.
    return {k.alias_list.data(), k.alias_count};
}

}  // namespace tarvenix::models
