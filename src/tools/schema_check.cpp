#include "tools/schema_check.h"

#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace tarvenix::tools {
namespace {

// Draft 6 has no parser of its own: its keywords are a subset of draft 7's.
valijson::SchemaParser::Version draft_of(const nlohmann::json& schema) {
    if (schema.is_object()) {
        auto it = schema.find("$schema");
        if (it != schema.end() && it->is_string()) {
            std::string_view uri = it->get_ref<const std::string&>();
            if (uri.find("draft-04") != std::string_view::npos) return valijson::SchemaParser::kDraft4;
        }
    }
    return valijson::SchemaParser::kDraft7;
}

}  // namespace

Result<std::vector<std::string>> schema_violations(const nlohmann::json& schema, const nlohmann::json& input) {
    valijson::Schema prepared;
    try {
        valijson::SchemaParser parser(draft_of(schema));
        valijson::adapters::NlohmannJsonAdapter schema_adapter(schema);
        // Without a fetch function a reference to another document fails the preparation.
        parser.populateSchema(schema_adapter, prepared);
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    std::vector<std::string> messages;
    try {
        valijson::Validator validator;
        valijson::ValidationResults results;
        valijson::adapters::NlohmannJsonAdapter input_adapter(input);
        if (!validator.validate(prepared, input_adapter, &results)) {
            for (const auto& error : results) messages.push_back(error.description);
            if (messages.empty()) messages.emplace_back("Input does not conform to the schema.");
        }
    } catch (const std::exception& e) {
        // The validator throws only for a schema it accepted but cannot apply.
        return fail(e.what());
    }
    return messages;
}

}  // namespace tarvenix::tools
