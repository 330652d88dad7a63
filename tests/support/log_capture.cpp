/*
 * Keeps a copy of what spdlog logs and answers questions about it. The constructor attaches a
 * private sink to the shared sink set and the destructor detaches it. In between, each query works
 * on its own copy of the list, so other threads may go on logging meanwhile.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "common/log.h"

namespace tarvenix::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> copy() {
        std::lock_guard lock(base_sink<std::mutex>::mutex_);
        return records_;
    }

protected:
    // The base class calls this with its mutex held, the one copy() takes. Name and payload are
    // views that may end with the call, hence the new strings.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                            std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
    spdlog::set_level(level);
    log::sinks()->add_sink(sink_);
}

LogCapture::~LogCapture() { log::sinks()->remove_sink(sink_); }

std::vector<LogRecord> LogCapture::records() const { return sink_->copy(); }

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& text) const {
    for (const auto& r : sink_->copy()) {
        if (r.level == level && r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string LogCapture::text() const {
    std::string out;
    for (const auto& r : sink_->copy()) out += r.message + "\n";
    return out;
}

}  // namespace tarvenix::testing
