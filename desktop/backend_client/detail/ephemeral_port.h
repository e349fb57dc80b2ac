#pragma once

#include <expected>
#include <string>

#include "support/base/result.h"

namespace hesk::backend_client::detail {

// A port the system hands out for 127.0.0.1: a listening socket is bound to port 0, its port is
// read and the socket closed again. Errors: "failed to bind ephemeral port: {}" and "failed to
// read ephemeral port: {}" with the system's description.
support::Result<int> pick_ephemeral_port();

}  // namespace hesk::backend_client::detail
