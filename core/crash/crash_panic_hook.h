#pragma once
// Reports panics through the crash client. The hook goes on top of the panic hook chain and
// calls on to the hook it replaced, so the usual report on standard error still happens.

#include <memory>

#include "core/crash/crash_client.h"

namespace hesk::core {

// The hook holds the client weakly: once the client is gone it only calls on.
void install_crash_panic_hook(const std::shared_ptr<CrashClient>& client);

}  // namespace hesk::core
