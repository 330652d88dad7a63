// How the system schedules the calling thread.
#pragma once

namespace tarvenix::platform {

// Once woken, the calling thread, and every thread it starts from now on, waits for the thread
// running on its processor to block or use up its time slice instead of preempting it. A
// real-time or idle policy the operator chose stays. Best effort: where the system refuses,
// nothing changes.
void yield_when_woken();

// Whether yield_when_woken gave this process the batch policy. The programs it runs then go
// back to the ordinary one, as they would have started by hand.
bool yields_when_woken();

}  // namespace tarvenix::platform
