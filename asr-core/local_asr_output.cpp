/*
 * Writes a decode result as one line of text; the doubled braces are fmt's escape for literal
 * ones, and the times are printed as plain numbers.
 */
#include "asr-core/local_asr_output.h"

#include <fmt/format.h>

#include "support/base/text.h"

namespace asr_core {

std::string debug(const LocalAsrOutput& output) {
  return fmt::format(
      "LocalAsrOutput {{ transcript: {}, model: {}, language: {}, total_ms: {}, load_ms: {}, "
      "inference_ms: {}, queue_wait_ms: {} }}",
      support::debug_quote(output.transcript), support::debug_quote(output.model),
      support::debug_quote(output.language), output.total_ms, output.load_ms, output.inference_ms,
      output.queue_wait_ms);
}

}  // namespace asr_core
