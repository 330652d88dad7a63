// Runs a stretch of a test with almost no file descriptor left, as when a burst of clients has
// taken them: every open beyond the spare ones fails with "Too many open files".
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvenix::testing {

// While it lives, this process can open `spare` more descriptors: the limit is lowered to just
// above the highest open one and every free one below it is taken.
class FewDescriptors {
public:
    explicit FewDescriptors(int spare) {
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
        lowered_ = low.rlim_cur <= old_.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
        ok_ = lowered_;
        for (int fd; ok_ && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        ok_ = ok_ && static_cast<int>(taken_.size()) >= spare;
        for (int i = 0; ok_ && i < spare; ++i) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    ~FewDescriptors() {
        for (int fd : taken_) ::close(fd);
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    FewDescriptors(const FewDescriptors&) = delete;
    FewDescriptors& operator=(const FewDescriptors&) = delete;

    bool ok() const { return ok_; }

private:
    rlimit old_{};
    bool lowered_ = false;
    bool ok_ = false;
    std::vector<int> taken_;
};

}  // namespace tarvenix::testing
