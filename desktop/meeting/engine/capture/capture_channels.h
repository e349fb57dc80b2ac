#pragma once
// What both capture threads share with the session that starts and stops them: the one "ready"
// answer a thread gives once its source runs (or the text of what stopped it from running),
// and how a start failure is handed back.

#include <string>

#include "support/base/result.h"
#include "support/runtime/channel.h"

namespace hesk::meeting {

// Success once capture runs, or the text of the failure that prevented it.
using CaptureReady = support::Result<void>;

// Sends `error` as the ready answer (a starter that has gone is ignored) and gives it back as the
// thread's result, so the starter and the stop operation see the same text.
inline std::string report_capture_start_error(support::Sender<CaptureReady>& ready, std::string error) {
  (void)ready.try_send(std::unexpected(error));
  return error;
}

}  // namespace hesk::meeting
