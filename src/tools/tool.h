// The interface of every tool an agent can run. Tools are shared between the registry and
// every caller that looked one up, and may run on several threads at once.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace tarvenix::tools {

class Tool {
public:
    virtual ~Tool() = default;

    // The tool's identity: its registry key, the name the model sees and calls. Constant.
    virtual std::string_view name() const = 0;
    virtual std::string_view description() const = 0;
    // The JSON Schema of the input; built anew at each call.
    virtual nlohmann::json parameters() const = 0;
    // True when name(), description() and parameters() are the same for every object of the
    // class, so that what is written from them may be kept for the class.
    virtual bool fixed_definition() const { return false; }
    virtual bool requires_approval() const = 0;
    // Runs the tool. The result text may be empty; every failure of the work is an error.
    virtual Result<std::string> execute(nlohmann::json input) const = 0;
};

}  // namespace tarvenix::tools
