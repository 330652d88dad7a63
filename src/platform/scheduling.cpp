#include "platform/scheduling.h"

#include <sched.h>

namespace tarvenix::platform {

void yield_when_woken() {
    // An ordinary thread at the same nice level in every other way. Thread 0 is the calling
    // thread, and a new thread or process inherits the policy.
    sched_param param{};
    (void)::sched_setscheduler(0, SCHED_BATCH, &param);
}

}  // namespace tarvenix::platform
