/*
 * Sends systemd state notices through sd_notify. The call is skipped entirely when NOTIFY_SOCKET
 * is unset, and a failed send is only logged with the negated error code, never fatal.
 */
#include "app/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "core/log.hpp"

namespace vg {
namespace {

void notify(const char* state) {
    if (!std::getenv("NOTIFY_SOCKET")) return;
    if (int rc = sd_notify(0, state); rc < 0) logf("[BOOT] systemd notification failed: error {}", -rc);
}

}  // namespace

void notifyServiceReady() { notify("READY=1\nSTATUS=Running"); }
void notifyServiceStopping() { notify("STOPPING=1"); }

}  // namespace vg
