#pragma once
// Reports panics through the crash client. The hook goes on top of the panic hook chain and
// calls on to the hook it replaced, so the usual report on standard error still happens. It only
// queues the report; the panic exit hook, which runs when a panic ends the process, waits (at
// most the shutdown wait) for the queue to be sent.

#include <memory>

#include "core/crash/crash_client.h"

namespace hesk::core {

// Both hooks hold the client weakly: once the client is gone they only call on.
void install_crash_panic_hook(const std::shared_ptr<CrashClient>& client);

}  // namespace hesk::core
