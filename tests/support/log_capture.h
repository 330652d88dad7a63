// Captures log records while in scope, for asserting what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace tarvenix::testing {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    // Loggers created after this see at least `level`; existing ones are lowered too.
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
    ~LogCapture();

    std::vector<LogRecord> records() const;
    // True when some record of `level` contains `text`.
    bool contains(spdlog::level::level_enum level, const std::string& text) const;
    // Every captured message joined by newlines.
    std::string text() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tarvenix::testing
