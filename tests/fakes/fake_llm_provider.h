// An LlmProvider for tests: answers from a script, one scripted answer per call in order,
// and records every prompt with the operation that received it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/llm_provider.h"

namespace tarvenix::testing {

class FakeLlmProvider final : public models::LlmProvider {
public:
    enum class Call { Complete, CompleteJson, Embed, Stream };
    struct Prompt {
        Call call;
        std::string text;
    };

    // The next call answers `text` (a stream sends it as one piece).
    FakeLlmProvider& then_text(std::string text);
    // The next call streams these pieces (a plain call answers them joined).
    FakeLlmProvider& then_pieces(std::vector<std::string> pieces);
    // The next call fails with `error`, a stream after sending `pieces` first.
    FakeLlmProvider& then_error(models::LlmError error, std::vector<std::string> pieces = {});

    // Runs at the start of every call, before it answers; a test blocks calls with it.
    void on_call(std::function<void(const Prompt&)> hook);

    std::vector<Prompt> prompts() const;

    models::LlmResult<std::string> complete(std::string_view prompt) override;
    models::LlmResult<nlohmann::json> complete_json(std::string_view prompt) override;
    models::LlmResult<std::vector<float>> embed(std::string_view text) override;
    models::LlmResult<void> complete_stream(std::string_view prompt, Sender<std::string> pieces) override;

private:
    struct Answer {
        std::vector<std::string> pieces;
        std::optional<models::LlmError> error;
    };
    // Records the prompt and takes the next answer; an empty script answers the empty text.
    Answer next(Call call, std::string_view prompt);

    mutable std::mutex mutex_;  // guards script_, prompts_, hook_
    std::vector<Answer> script_;
    size_t next_ = 0;
    std::vector<Prompt> prompts_;
    std::function<void(const Prompt&)> hook_;
};

}  // namespace tarvenix::testing
