#pragma once
// How engine operations fail. Inside the engine a failure is a transcribe_status returned to the
// caller, with its message written to the engine log first (fail). Exceptions are for
// what cannot be returned in place: memory exhaustion (std::bad_alloc), malformed UTF-8
// (std::invalid_argument) and faults of the compute library. They are turned into statuses only
// at the barrier of each C entry (barrier) and never cross the C interface.

#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/include/transcribe.h"

#include <exception>
#include <new>
#include <utility>

namespace transcribe {

// Logs the message at error level and answers status, so a failing path reads
// `return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: ...", label);`.
[[nodiscard]] transcribe_status fail(transcribe_status status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Runs work (a callable answering transcribe_status) and turns whatever it throws into a status:
// memory exhaustion is TRANSCRIBE_ERR_OUT_OF_MEMORY, any other exception TRANSCRIBE_ERR_BACKEND,
// each logged with the entry's name.
template <typename Work>
transcribe_status barrier(const char* entry, Work&& work) noexcept {
  try {
    return std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: out of memory", entry);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  } catch (const std::exception& error) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", entry, error.what());
    return TRANSCRIBE_ERR_BACKEND;
  } catch (...) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", entry);
    return TRANSCRIBE_ERR_BACKEND;
  }
}

}  // namespace transcribe
