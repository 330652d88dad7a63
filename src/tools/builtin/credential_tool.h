// The `retrieve_credential` tool: the deciphered value of a stored credential, for an agent
// that the credential permits. The one place where the per-agent permission is decided; the
// agent runtime shows its answer only to the model and masks it everywhere else.
#pragma once

#include <string_view>

#include "tools/builtin_names.h"
#include "tools/tool.h"

namespace tarvenix::tools {

// The answer for a caller that the runtime did not name: without one nobody's permission can
// be decided.
inline constexpr std::string_view kUnknownCaller = "Access Denied: the calling agent is unknown";

class RetrieveCredentialTool final : public Tool {
public:
    std::string_view name() const override { return builtin::kRetrieveCredential.name; }
    std::string_view description() const override { return builtin::kRetrieveCredential.description; }
    bool fixed_definition() const override { return true; }
    nlohmann::json parameters() const override;
    bool requires_approval() const override { return builtin::kRetrieveCredential.requires_approval; }
    // Readable when permitted_agents (a JSON array of texts; anything else counts as empty)
    // holds "*" or the caller's name, or when the caller created it. Credentials the operator
    // made carry the creator "User", which is no agent's own.
    Result<std::string> execute(nlohmann::json input) const override;
};

}  // namespace tarvenix::tools
