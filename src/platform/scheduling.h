// How the system schedules the calling thread.
#pragma once

namespace tarvenix::platform {

// Once woken, the calling thread, and every thread or process it starts from now on, waits
// for the thread running on its processor to block or use up its time slice instead of
// preempting it. Best effort: where the system refuses, nothing changes.
void yield_when_woken();

}  // namespace tarvenix::platform
