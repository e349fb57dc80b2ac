/*
 * Converts a byte count to whole MiB for the core's reset: 1048577 bytes ask for 2.
 */
#include "speech-engine/blocks/moonshine/graph_context.h"

#include "speech-engine/core/model/session.h"

namespace transcribe::moonshine {

bool reset_graph_ctx(transcribe_session* session, std::size_t bytes) {
  return transcribe_reset_graph_ctx(session, (bytes + kMiB - 1) / kMiB) == TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
