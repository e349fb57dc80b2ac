#pragma once

#include <expected>
#include <string>

namespace hesk::backend::detail {

// A port the system hands out for 127.0.0.1: a listening socket is bound to port 0, its port is
// read and the socket closed again. Errors: "failed to bind ephemeral port: {}" and "failed to
// read ephemeral port: {}" with the system's description.
std::expected<int, std::string> pick_ephemeral_port();

}  // namespace hesk::backend::detail
