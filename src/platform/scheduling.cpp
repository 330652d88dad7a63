#include "platform/scheduling.h"

#include <sched.h>

#include <atomic>

namespace tarvenix::platform {
namespace {

std::atomic<bool> changed{false};

}  // namespace

void yield_when_woken() {
    // An ordinary thread at the same nice level in every other way. Thread 0 is the calling
    // thread, and a new thread inherits the policy.
    // A restart of this program after an update comes with the batch policy already.
    int policy = ::sched_getscheduler(0);
    if (policy != SCHED_OTHER && policy != SCHED_BATCH) return;
    sched_param param{};
    if (::sched_setscheduler(0, SCHED_BATCH, &param) == 0) changed = true;
}

bool yields_when_woken() { return changed; }

}  // namespace tarvenix::platform
