/*
 * Passes each event to the broadcast channel and always reports success.
 */
#include "events/ws_callback.h"

namespace tarvenix::events {

Status WsEventCallback::on_event(const Event& event) {
    (void)sender_.send(event);
    return {};
}

}  // namespace tarvenix::events
