// An LlmProvider that answers embeddings from a script: a vector per text, or a failure.
// Texts without a scripted vector, and every completion, fail so that a test notices.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/llm_provider.h"

namespace tarvenix::testing {

class FakeEmbedder final : public models::LlmProvider {
public:
    void set(const std::string& text, std::vector<float> vector) {
        std::lock_guard lock(mutex_);
        vectors_[text] = std::move(vector);
    }
    // Every embed() fails with `error` from now on.
    void fail_with(models::LlmError error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }
    int embed_calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    models::LlmResult<std::vector<float>> embed(std::string_view text) override {
        std::lock_guard lock(mutex_);
        ++calls_;
        if (error_) return std::unexpected(*error_);
        auto it = vectors_.find(std::string(text));
        if (it == vectors_.end()) return std::unexpected(models::LlmError::api("no vector for " + std::string(text)));
        return it->second;
    }
    models::LlmResult<std::string> complete(std::string_view) override { return unscripted(); }
    models::LlmResult<nlohmann::json> complete_json(std::string_view) override { return unscripted(); }
    models::LlmResult<void> complete_stream(std::string_view, Sender<std::string>) override { return unscripted(); }

private:
    static std::unexpected<models::LlmError> unscripted() {
        return std::unexpected(models::LlmError::api("completion not scripted"));
    }

    mutable std::mutex mutex_;  // guards every member below
    std::map<std::string, std::vector<float>> vectors_;
    std::optional<models::LlmError> error_;
    int calls_ = 0;
};

}  // namespace tarvenix::testing
