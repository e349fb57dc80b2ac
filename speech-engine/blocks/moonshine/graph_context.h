#pragma once
// The moonshine sessions build every graph in a fresh metadata-only context held by the session.

#include <cstddef>

struct transcribe_session;

namespace transcribe::moonshine {

// Frees the session's graph context and creates a new one of `bytes` (rounded up to whole MiB)
// without data; true when it exists.
bool reset_graph_ctx(transcribe_session* session, std::size_t bytes);

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

}  // namespace transcribe::moonshine
