// Tools for the agent's tests: a fixed name and schema, a scripted result, and a record of
// every input each call received.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool.h"

namespace tarvenix::testing {

// execute() logs its input and then hands it to the behaviour function, so tools made by the
// factories differ only in name, schema and that function. The schema is reported but not
// enforced: execute() passes on whatever it is given.
class FakeTool final : public tools::Tool {
public:
    using Behaviour = std::function<Result<std::string>(const nlohmann::json&)>;

    FakeTool(std::string name, nlohmann::json schema, Behaviour behaviour)
        : name_(std::move(name)), schema_(std::move(schema)), behaviour_(std::move(behaviour)) {}

    // A tool that answers `result` to any input its schema allows.
    static std::shared_ptr<FakeTool> answering(std::string name, std::string result,
                                               nlohmann::json schema = {{"type", "object"}}) {
        return std::make_shared<FakeTool>(std::move(name), std::move(schema),
                                          [result](const nlohmann::json&) -> Result<std::string> { return result; });
    }
    static std::shared_ptr<FakeTool> failing(std::string name, std::string message,
                                             nlohmann::json schema = {{"type", "object"}}) {
        // The failure is a returned Result, not an exception, and each call fails with the same
        // message.
        return std::make_shared<FakeTool>(
            std::move(name), std::move(schema),
            [message](const nlohmann::json&) -> Result<std::string> { return fail(message); });
    }

    std::string_view name() const override { return name_; }
    std::string_view description() const override { return description_; }
    nlohmann::json parameters() const override { return schema_; }
    bool requires_approval() const override { return false; }
    // The lock covers only the log, so a behaviour may block, overlap with other calls or read
    // inputs(). Logging comes first, so an input is on record even while its call is still running
    // or after it failed.
    Result<std::string> execute(nlohmann::json input) const override {
        {
            std::lock_guard lock(mutex_);
            inputs_.push_back(input);
        }
        return behaviour_(input);
    }

    // Set this before the tool is in use: description() hands out a view of this string, and no
    // lock guards it.
    void set_description(std::string text) { description_ = std::move(text); }
    std::vector<nlohmann::json> inputs() const {
        std::lock_guard lock(mutex_);
        return inputs_;
    }

private:
    std::string name_;
    std::string description_ = "A tool of the tests.";
    nlohmann::json schema_;
    Behaviour behaviour_;
    mutable std::mutex mutex_;  // guards inputs_
    // Mutable, like its mutex, because execute() is const in the interface yet has to record.
    mutable std::vector<nlohmann::json> inputs_;
};

}  // namespace tarvenix::testing
