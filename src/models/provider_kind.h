// The provider families: a free-text provider name maps to one of the named kinds or
// Unknown, and the kind fixes the API style, the default base address and the name shown in
// error texts.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tarvenix::models {

enum class ProviderKind {
    AlibabaModelStudio,
    AmazonBedrock,
    AmazonBedrockMantle,
    Anthropic,
    AnthropicMessagesAPI,
    ArceeAI,
    Avian,
    BytePlus,
    Cerebras,
    Chutes,
    CloudflareAIGateway,
    Cohere,
    ComfyUI,
    DeepInfra,
    DeepSeek,
    Ds4LocalDeepSeekV4,
    ElevenLabs,
    Fal,
    FireworksAI,
    GitHubCopilot,
    GMICloud,
    GoogleGemini,
    Gradium,
    Groq,
    HuggingFaceInference,
    Inferrs,
    Kilocode,
    LiteLLM,
    LMStudio,
    LongCat,
    MiniMax,
    MistralAI,
    ModelScope,
    MoonshotAIKimi,
    NVIDIA,
    NovitaAI,
    Ollama,
    OllamaCloud,
    OpenAI,
    OpenCode,
    OpenCodeGo,
    OpenRouter,
    Perplexity,
    QianfanBaiduAICloud,
    QwenCloud,
    QwenOAuthPortal,
    QwenDashScope,
    Runway,
    SenseAudio,
    SGLang,
    ShengSuanYun,
    StepFun,
    Synthetic,
    TencentCloudTokenHub,
    TogetherAI,
    VeniceAI,
    VercelAIGateway,
    Vivgrid,
    VLLM,
    VolcengineDoubao,
    Vydra,
    XAIGrok,
    XiaomiMiMo,
    ZAI,
    ZhipuAIGLM,
    Unknown,
};

inline constexpr size_t kProviderKindCount = static_cast<size_t>(ProviderKind::Unknown) + 1;

// The request families.
enum class ApiStyle {
    ChatCompletions,  // OpenAI style: {base}/chat/completions
    Messages,         // Anthropic style: posted to the base address itself
    GenerateContent,  // Gemini style: {base}/{model}:generateContent
};

// Lower-cases the name (full Unicode mapping), keeps only letters and numbers of any script
// and matches the rest exactly against the aliases; anything else is Unknown.
ProviderKind parse_provider_kind(std::string_view name);

// The kind's name as written in the enumeration ("XAIGrok", "Unknown").
std::string_view display_name(ProviderKind kind);

ApiStyle api_style(ProviderKind kind);

// The kind's own base address; none for Unknown and for kinds without a public default.
std::optional<std::string_view> default_base_url(ProviderKind kind);

// The names that parse to `kind` (none for Unknown).
std::span<const std::string_view> aliases(ProviderKind kind);

}  // namespace tarvenix::models
