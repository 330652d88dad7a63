// The built program running as a long-lived child (the daemon), its standard output and error
// collected as they come, so a test can wait for a line, talk to it and stop it by a signal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvenix::testing {

class DaemonProcess {
public:
    // Starts TARVENIX_BINARY with `args` in the current environment (HOME included).
    explicit DaemonProcess(const std::vector<std::string>& args = {});
    DaemonProcess(std::string binary, const std::vector<std::string>& args);
    ~DaemonProcess();  // kills and reaps the child if it still runs
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Waits until standard output (or error) holds `text`; false after `timeout`.
    bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The port of the "Web interface listening on http://host:port" line, once it is printed.
    std::optional<std::uint16_t> wait_for_port(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::string out() const;
    std::string err() const;

    pid_t pid() const { return pid_; }
    void signal(int number);
    // The exit status, or -1 when it did not end within `timeout` or ended by a signal. Once it
    // has ended, out() and err() hold all it wrote (unless something it started holds the pipes).
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    bool wait_for(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    mutable std::mutex mutex_;       // guards out_, err_, drained_
    std::condition_variable grown_;  // out_ or err_ got more, or drained_ became true
    std::string out_;
    std::string err_;
    bool drained_ = false;  // both pipes read to their end
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace tarvenix::testing
