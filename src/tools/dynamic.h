// A custom tool that the operator or an agent stored in the database: a script run with the
// tool input as its one JSON argument. Holds copies of its row's texts, taken when built.
#pragma once

#include <string>
#include <string_view>

#include "tools/tool.h"

namespace tarvenix::tools {

// A custom tool's stored schema text as a JSON value; {"type":"object"} when it is not JSON
// or nests deeper than the program reads.
nlohmann::json stored_schema(std::string_view parameters_json);

class DynamicTool final : public Tool {
public:
    DynamicTool(std::string_view id, std::string_view name, std::string_view description,
                std::string_view parameters_json, std::string_view script_path)
        : id_(id),
          name_(name),
          description_(description),
          parameters_json_(parameters_json),
          script_path_(script_path) {}

    // The row's id, not its display name: the model sees and calls the tool by it.
    std::string_view name() const override { return id_; }
    std::string_view description() const override { return description_; }
    // stored_schema() of the row's text.
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return false; }
    // Runs the script in its own folder with the compact input as its last argument, without
    // a time limit. The exit status does not matter; only a script that cannot start fails.
    Result<std::string> execute(nlohmann::json input) const override;

private:
    std::string id_;
    std::string name_;  // the row's display name; nothing reads it
    std::string description_;
    std::string parameters_json_;
    std::string script_path_;
};

}  // namespace tarvenix::tools
