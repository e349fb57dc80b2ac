/*
 * Tracks running downloads by file name and passes cancel requests on to them. A download calls
 * begin, works with the returned token and must finish with end, or its name stays refused. A
 * cancel both marks the name, for downloads that poll, and cancels the stored source, for those
 * that wait on the token. The two locks are never held together.
 */
#include "desktop/meeting/engine/models/model_download_registry.h"

#include "desktop/meeting/engine/models/model_inventory.h"

namespace hesk::meeting {

support::Result<support::CancellationToken> ModelDownloadRegistry::begin(std::string_view name,
                                                                         std::string_view busy_text) {
  support::CancellationSource source;
  {
    TRY_ASSIGN(auto active, active_.lock_or_error("download registry poisoned"));
    // try_emplace leaves an existing entry alone, so a refused second download does not disturb
    // the first one's source.
    if (!active->try_emplace(std::string(name), source).second) return std::unexpected(std::string(busy_text));
  }
  // Reached only by the caller that registered, so a refused one cannot wipe a request meant for
  // the running download. A cancel that lands just before this line loses its mark but still
  // cancels the token.
  forget_cancel(name);
  return source.token();
}

void ModelDownloadRegistry::end(std::string_view name) {
  forget_active(name);
  forget_cancel(name);
}

void ModelDownloadRegistry::cancel(std::string_view name) {
  {
    auto cancelled = cancelled_.lock();
    if (cancelled.poisoned()) return;
    cancelled->emplace(name);
  }
  // A copy taken under the lock, so the source can still be cancelled if end() erases the entry
  // meanwhile.
  std::optional<support::CancellationSource> running;
  {
    auto active = active_.lock();
    if (active.poisoned()) return;
    if (auto it = active->find(name); it != active->end()) running = it->second;
  }
  // Outside the lock: cancelling runs the client's callbacks.
  if (running) running->cancel();
}

bool ModelDownloadRegistry::cancel_requested(std::string_view name) {
  auto cancelled = cancelled_.lock();
  // A poisoned lock reads as no request.
  return !cancelled.poisoned() && cancelled->contains(name);
}

bool ModelDownloadRegistry::running(std::string_view name) {
  auto active = active_.lock();
  return !active.poisoned() && active->contains(name);
}

void ModelDownloadRegistry::forget_active(std::string_view name) {
  auto active = active_.lock();
  if (active.poisoned()) return;
  if (auto it = active->find(name); it != active->end()) active->erase(it);
}

void ModelDownloadRegistry::forget_cancel(std::string_view name) {
  auto cancelled = cancelled_.lock();
  if (cancelled.poisoned()) return;
  if (auto it = cancelled->find(name); it != cancelled->end()) cancelled->erase(it);
}

std::shared_ptr<ModelDownloadRegistry> model_download_registry() {
  static const std::shared_ptr<ModelDownloadRegistry> registry = std::make_shared<ModelDownloadRegistry>();
  return registry;
}

void forget_silero_download(ModelDownloadRegistry& registry) { registry.forget_active(kSileroModelFileName); }

}  // namespace hesk::meeting
