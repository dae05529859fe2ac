// Readiness and stop notices to systemd (Type=notify). Without NOTIFY_SOCKET, as when the node
// is not run by systemd, both do nothing.
#pragma once

namespace vg {

void notifyServiceReady();     // start-up has finished: the operator interface runs
void notifyServiceStopping();  // shutdown has begun

}  // namespace vg
