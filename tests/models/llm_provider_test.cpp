/*
 * Checks the text forms of an LlmError with a table of errors and wanted strings. display() puts
 * the prefix of the error's kind before the raw text, debug() wraps the quoted and escaped text in
 * the kind's name, and to_error() carries the display form as its message.
 */
#include "models/llm_provider.h"

#include <gtest/gtest.h>

namespace tarvenix::models {
namespace {

TEST(LlmError, DisplayAndDebugForms) {
    struct Case {
        LlmError error;
        std::string display;
        std::string debug;
    };
    for (const auto& c : std::initializer_list<Case>{
             {LlmError::api("API error for OpenRouter: unauthorized"),
              "API Request Failed: API error for OpenRouter: unauthorized",
              R"(ApiError("API error for OpenRouter: unauthorized"))"},
             {LlmError::parse("expected value at line 1 column 1"), "Parsing Error: expected value at line 1 column 1",
              R"(ParseError("expected value at line 1 column 1"))"},
             {LlmError::network("connection refused"), "Network Error: connection refused",
              R"(NetworkError("connection refused"))"},
             {LlmError::api("say \"hi\"\\\n\tnow\x01"), "API Request Failed: say \"hi\"\\\n\tnow\x01",
              R"(ApiError("say \"hi\"\\\n\tnow\u{1}"))"},
             {LlmError::parse("Grüße"), "Parsing Error: Grüße", R"(ParseError("Grüße"))"},
         }) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.to_error().message(), c.display);
    }
}

}  // namespace
}  // namespace tarvenix::models
