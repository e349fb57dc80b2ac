#pragma once
// Which model files are downloading and which the user asked to stop, process-wide: a second
// download of one file name is refused while the first runs, and a cancel request reaches the
// running download before its next read (and wakes a read that waits). Each set has its own
// lock, held for one change or lookup only.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "support/base/result.h"
#include "support/runtime/cancellation.h"
#include "support/sync/mutex.h"

namespace hesk::meeting {

class ModelDownloadRegistry {
 public:
  // Registers `name` as running, with `busy_text` as the refusal when it already is, and drops an
  // older cancel request for it. The token is cancelled by a later cancel().
  support::Result<support::CancellationToken> begin(std::string_view name, std::string_view busy_text);
  // Removes `name` from both sets.
  void end(std::string_view name);
  // Asks the running download of `name` to stop; no effect on a download started later.
  void cancel(std::string_view name);
  bool cancel_requested(std::string_view name);
  bool running(std::string_view name);

  // Drops `name` from the running set only.
  void forget_active(std::string_view name);
  void forget_cancel(std::string_view name);

 private:
  support::Mutex<std::map<std::string, support::CancellationSource, std::less<>>> active_;
  support::Mutex<std::set<std::string, std::less<>>> cancelled_;
};

// The process's one registry, made on first use.
std::shared_ptr<ModelDownloadRegistry> model_download_registry();

// Removes the Silero model's name from the registry's running set.
void forget_silero_download(ModelDownloadRegistry& registry);

}  // namespace hesk::meeting
