/*
 * Every operation funnels through next(), which logs the prompt and hands out the next scripted
 * answer; the operations differ only in how they turn that answer into their result type. The
 * then_ methods append to the script and return the object, so calls chain. One mutex covers
 * script, log and hook, so a test may extend the script or read prompts() while another thread is
 * calling.
 */
#include "fakes/fake_llm_provider.h"

#include <nlohmann/json.hpp>

namespace tarvenix::testing {
namespace {

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

}  // namespace

FakeLlmProvider& FakeLlmProvider::then_text(std::string text) {
    std::lock_guard lock(mutex_);
    script_.push_back({{std::move(text)}, std::nullopt});
    return *this;
}

FakeLlmProvider& FakeLlmProvider::then_pieces(std::vector<std::string> pieces) {
    std::lock_guard lock(mutex_);
    script_.push_back({std::move(pieces), std::nullopt});
    return *this;
}

FakeLlmProvider& FakeLlmProvider::then_error(models::LlmError error, std::vector<std::string> pieces) {
    std::lock_guard lock(mutex_);
    script_.push_back({std::move(pieces), std::move(error)});
    return *this;
}

void FakeLlmProvider::on_call(std::function<void(const Prompt&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<FakeLlmProvider::Prompt> FakeLlmProvider::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

FakeLlmProvider::Answer FakeLlmProvider::next(Call call, std::string_view prompt) {
    Prompt recorded{call, std::string(prompt)};
    std::function<void(const Prompt&)> hook;
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        prompts_.push_back(recorded);
        // The hook is copied here and run after the lock is released, so a hook that blocks, or
        // calls prompts() itself, does not hold up the mutex. The answer is already taken by then,
        // so delayed calls still keep their own place in the script.
        hook = hook_;
        if (next_ < script_.size()) answer = script_[next_++];
    }
    if (hook) hook(recorded);
    return answer;
}

models::LlmResult<std::string> FakeLlmProvider::complete(std::string_view prompt) {
    auto answer = next(Call::Complete, prompt);
    if (answer.error) return std::unexpected(*answer.error);
    return joined(answer.pieces);
}

models::LlmResult<nlohmann::json> FakeLlmProvider::complete_json(std::string_view prompt) {
    auto answer = next(Call::CompleteJson, prompt);
    if (answer.error) return std::unexpected(*answer.error);
    // With exceptions off, bad text comes back as a discarded value. An exhausted script gives the
    // empty text, which is not JSON either, so that call fails too.
    auto value = nlohmann::json::parse(joined(answer.pieces), nullptr, false);
    if (value.is_discarded()) return std::unexpected(models::LlmError::parse("not JSON"));
    return value;
}

models::LlmResult<std::vector<float>> FakeLlmProvider::embed(std::string_view text) {
    // Uses up one scripted answer although the vector is fixed, and a scripted error is dropped
    // with it.
    next(Call::Embed, text);
    return std::vector<float>{1.0f, 0.0f};
}

models::LlmResult<void> FakeLlmProvider::complete_stream(std::string_view prompt, Sender<std::string> pieces) {
    auto answer = next(Call::Stream, prompt);
    for (auto& piece : answer.pieces) {
        // A refused piece stops the sending, but a scripted error is still returned.
        if (!pieces.send(std::move(piece))) break;
    }
    if (answer.error) return std::unexpected(*answer.error);
    return {};
}

}  // namespace tarvenix::testing
