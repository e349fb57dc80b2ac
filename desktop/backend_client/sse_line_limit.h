#pragma once
// The longest line the event streams of outside servers (the backend's voice streams, the
// assistant's chat) may send, without its line feed. A done event carries a long dictation's
// texts several times over, which stays far below this; a peer that never ends its line must not
// be able to make us hold its whole output.

#include <cstddef>

namespace hesk::backend_client {

inline constexpr std::size_t kMaxSseLineBytes = 4 * 1024 * 1024;

}  // namespace hesk::backend_client
