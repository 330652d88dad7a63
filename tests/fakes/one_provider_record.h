// Stored provider records holding one record, the default, with no key: enough for what
// chooses a model from the records.
#pragma once

#include <string>

#include "models/universal_provider.h"

namespace tarvenix::testing {

class OneProviderRecord final : public models::ProviderRecords {
public:
    explicit OneProviderRecord(std::string name, std::string model)
        : record_{std::move(name), "ollama", "http://127.0.0.1:9/v1", std::move(model), 0} {}

    Result<std::optional<models::ProviderRecord>> named(std::string_view name) const override {
        if (name == record_.name) return record_;
        return std::nullopt;
    }
    Result<std::optional<models::ProviderRecord>> default_record() const override { return record_; }
    Result<std::optional<std::string>> key(std::string_view) const override { return std::nullopt; }

private:
    models::ProviderRecord record_;
};

}  // namespace tarvenix::testing
