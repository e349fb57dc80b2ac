/*
 * Downloads a model variant, one at a time, and reports its course both as events and as a
 * returned result. A request checks for the installed file, queues on `registry_`, checks again,
 * then publishes itself in `active_` and `active_cancel_` so that another thread can stop it. The
 * transfer itself is left to transfer_model_file, whose faults become sentences here. Two locks
 * are involved: `registry_` is held for a whole download, `active_mutex_` just long enough to
 * touch the small shared fields, and it is never held while waiting for `registry_`.
 */
#include "desktop/stt/nemotron_download.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/paths/private_folder.h"
#include "desktop/stt/nemotron_catalog.h"
#include "support/http/status.h"

namespace hesk::stt {

namespace {

#ifndef TOLVANE_NEMOTRON_DOWNLOAD_BASE
// The guard lets the build supply its own value; this one applies only when the macro is not
// defined. The two digests below work the same way.
#define TOLVANE_NEMOTRON_DOWNLOAD_BASE ""
#endif
#ifndef TOLVANE_NEMOTRON_Q4_SHA256
#define TOLVANE_NEMOTRON_Q4_SHA256 ""
#endif
#ifndef TOLVANE_NEMOTRON_Q8_SHA256
#define TOLVANE_NEMOTRON_Q8_SHA256 ""
#endif

// The switch has no default case, so a compiler that warns about unhandled enumerators can point
// here when a fault is added.
std::string nemotron_transfer_text(const TransferFailure& failure, std::uint64_t exact_size) {
  switch (failure.fault) {
    case TransferFault::NoAddress:
      return "Nemotron HTTP client failed: this build has no download address for the model";
    case TransferFault::NotHttps: return "Nemotron HTTP client failed: the download address must be https";
    case TransferFault::NoDigest: return "Nemotron HTTP client failed: no SHA-256 digest is configured for this model";
    case TransferFault::Request: return fmt::format("Nemotron download request failed: {}", failure.detail);
    case TransferFault::HttpStatus:
      return fmt::format("Nemotron download failed: HTTP {}", support::http::status_text(failure.status));
    case TransferFault::AnnouncedSize:
      return fmt::format("Nemotron download has an unexpected size ({} bytes)", failure.total);
    case TransferFault::CreatePart: return fmt::format("couldn't create Nemotron temporary file: {}", failure.detail);
    case TransferFault::NoBody: return "couldn't create Nemotron temporary file: the response had no body";
    case TransferFault::Write: return fmt::format("Nemotron download write failed: {}", failure.detail);
    case TransferFault::Read: return fmt::format("Nemotron download read failed: {}", failure.detail);
    case TransferFault::Cancelled: return "Nemotron download was cancelled";
    case TransferFault::WrongSize:
    case TransferFault::EndedEarly:
      // Both size faults share one sentence, and the expected figure comes from the caller's table
      // rather than from the failure.
      return fmt::format("Nemotron download ended with the wrong size ({}/{} bytes)", failure.received, exact_size);
    case TransferFault::Digest: return "Nemotron download failed its integrity check. Please try again.";
    case TransferFault::Finalize: return fmt::format("couldn't finalize Nemotron model: {}", failure.detail);
  }
  return "Nemotron download failed";
}

}  // namespace

NemotronDownloadSettings NemotronDownloadSettings::built_in() {
  return NemotronDownloadSettings{TOLVANE_NEMOTRON_DOWNLOAD_BASE, TOLVANE_NEMOTRON_Q4_SHA256,
                                  TOLVANE_NEMOTRON_Q8_SHA256};
}

NemotronDownloadTable nemotron_download_table(const NemotronDownloadSettings& settings) {
  // Trailing slashes are cut because the format below adds its own: "host/account//" becomes
  // "host/account", then "host/account/" and the repository follow.
  std::string base = settings.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // File name and size come from the catalogue, address and digest from the settings.
  auto entry = [&](NemotronVariant variant, const std::string& digest) {
    const NemotronFile& file = nemotron_file(variant);
    // A build without a download base has no address at all, not a relative one.
    std::string url =
        base.empty() ? std::string() : fmt::format("{}/{}/resolve/main/{}", base, kNemotronRepository, file.file_name);
    return NemotronDownloadEntry{std::string(file.file_name), std::move(url), file.exact_size, digest};
  };
  return NemotronDownloadTable{entry(NemotronVariant::Q4, settings.q4_sha256),
                               entry(NemotronVariant::Q8, settings.q8_sha256)};
}

NemotronDownloads::NemotronDownloads(NemotronDownloadServices services) : services_(std::move(services)) {
  // A caller may pass a null clock explicitly, which overrides the member's default.
  if (!services_.clock) services_.clock = support::real_clock();
}

// Uses the error_code overloads, so a missing or unreadable path means false instead of an
// exception. Only the length is compared, which avoids reading the file; a file one byte short
// counts as not installed.
bool NemotronDownloads::installed(NemotronVariant variant) const {
  const std::filesystem::path path = nemotron_model_path(*services_.folders, variant);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || error) return false;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return !error && size == services_.table.at(variant).exact_size;
}

void NemotronDownloads::emit(support::AppEvents& events, NemotronVariant variant, std::uint64_t received,
                             std::string_view status, std::optional<std::string> error) {
  const NemotronDownloadEntry& entry = services_.table.at(variant);
  emit_nemotron_download_progress(
      events, DownloadProgress{entry.file_name, received, entry.exact_size, std::string(status), std::move(error)});
}

// Blocks the caller until the pool's task has ended. That wait is also what keeps the captured
// `events` reference valid for the task.
support::Result<void> NemotronDownloads::download_nemotron_model(std::string_view code, support::WorkerPool& pool,
                                                                 support::AppEvents& events) {
  TRY_ASSIGN(NemotronVariant variant, parse_nemotron_variant_code(code));
  // Answers without queueing, so an installed variant need not wait behind a download of the other
  // one.
  if (installed(variant)) return support::ok();
  auto task = pool.spawn([this, variant, &events] { return download_nemotron_model_task(variant, events); });
  auto joined = task.join();
  // An error from join means the task itself broke down; a download that failed in the ordinary
  // way arrives as the value returned below.
  if (!joined) return std::unexpected(fmt::format("Nemotron download task failed: {}", joined.error().display()));
  return std::move(*joined);
}

support::Result<void> NemotronDownloads::download_nemotron_model_task(NemotronVariant variant,
                                                                      support::AppEvents& events) {
  {
    // The count goes up before the registry is requested and down once it is held, so a request
    // that gets the lock at once is counted briefly too. The block ends before registry_.lock(),
    // which can last a whole download: keeping active_mutex_ that long would stop stop_download
    // from reaching the running transfer.
    std::lock_guard lock(active_mutex_);
    ++waiting_;
  }
  active_changed_.notify_all();
  auto registry = registry_.lock();
  {
    std::lock_guard lock(active_mutex_);
    --waiting_;
  }
  if (registry.poisoned()) return std::unexpected(std::string("Nemotron download registry is unavailable"));
  // A request that waited behind a download of the same model finds it here.
  if (installed(variant)) return support::ok();

  // A fresh source for each download, so an earlier cancellation cannot carry over to this one.
  support::CancellationSource cancel;
  {
    std::lock_guard lock(active_mutex_);
    active_ = variant;
    // This copy is how stop_download reaches the token that the transfer below watches.
    active_cancel_ = cancel;
  }
  // Cleared on every way out, a panic included, so a removal waiting for this download returns.
  struct ClearActive {
    NemotronDownloads& downloads;
    // `clear_active` is declared after `registry`, so it is destroyed first and the fields are
    // cleared while the registry is still held. In the opposite order the next download could
    // publish itself and then have its entry wiped by this destructor.
    ~ClearActive() {
      {
        std::lock_guard lock(downloads.active_mutex_);
        downloads.active_.reset();
        downloads.active_cancel_.reset();
      }
      // Notified after the mutex is released, so a woken stop_download can take it at once.
      downloads.active_changed_.notify_all();
    }
  } clear_active{*this};
  return transfer(variant, events, cancel.token());
}

// Must not be called from the downloading thread, for instance out of a callback of the transfer:
// `active_` is cleared only after the transfer returns, so the wait would not end.
void NemotronDownloads::stop_download(NemotronVariant variant) {
  std::unique_lock lock(active_mutex_);
  // Returns at once when nothing runs or the other variant is downloading.
  if (active_ != variant || !active_cancel_) return;
  active_cancel_->cancel();
  // The transfer ends at its next read or write; the wait is as long as one read may take.
  active_changed_.wait(lock, [&] { return active_ != variant; });
}

std::size_t NemotronDownloads::waiting() const {
  std::lock_guard lock(active_mutex_);
  return waiting_;
}

bool NemotronDownloads::wait_until_waiting(std::size_t n, std::chrono::steady_clock::duration real_bound) const {
  std::unique_lock lock(active_mutex_);
  // Returns false when the bound passes first; a count of 0 is met immediately.
  return active_changed_.wait_for(lock, real_bound, [&] { return waiting_ >= n; });
}

// Called with the registry held and `active_` set, which makes this thread the one writer of the
// ".part".
support::Result<void> NemotronDownloads::transfer(NemotronVariant variant, support::AppEvents& events,
                                                  const support::CancellationToken& cancel) {
  const NemotronDownloadEntry& entry = services_.table.at(variant);
  const std::filesystem::path final_path = nemotron_model_path(*services_.folders, variant);
  if (!final_path.has_parent_path()) return std::unexpected(std::string("Nemotron model path has no parent directory"));
  // transfer_model_file expects the destination's folder to exist.
  const std::error_code dir_error = core::create_private_folders(final_path.parent_path());
  if (dir_error) return std::unexpected(fmt::format("couldn't create models folder: {}", dir_error.message()));
  std::filesystem::path part = final_path;
  // += extends the file name, where /= would add a path component: "m.gguf" becomes "m.gguf.part"
  // in the same folder. remove_nemotron_model builds the same name and must stay in step.
  part += ".part";

  TransferPlan plan;
  plan.url = entry.url;
  plan.part = part;
  plan.final_path = final_path;
  plan.size = entry.exact_size;
  plan.exact = true;
  plan.sha256 = entry.sha256;
  plan.extra_ca_file = services_.extra_ca_file;
  plan.clock = services_.clock;
  plan.env = services_.env;
  TransferObserver observer;
  // Reports 0 bytes so the page has an event before the first progress step of 2,000,000 bytes.
  // `stop_requested` stays unset, since stopping goes through the token.
  observer.started = [&](std::uint64_t) { emit(events, variant, 0, "downloading", std::nullopt); };
  observer.progress = [&](std::uint64_t received, std::uint64_t) {
    emit(events, variant, received, "downloading", std::nullopt);
  };

  // The observer's callbacks refer to locals of this function, which works because the call blocks
  // until the transfer is over.
  auto done = transfer_model_file(plan, observer, cancel);
  if (!done) {
    std::string message = nemotron_transfer_text(done.error(), entry.exact_size);
    // The event gets a copy of the message, so the move into the returned error comes after it.
    emit(events, variant, done.error().received, "error", message);
    return std::unexpected(std::move(message));
  }
  // Emptied once the new file is in place and before "done" goes out, so a load prompted by that
  // event does not meet the previously cached model.
  if (services_.clear_model_cache) services_.clear_model_cache();
  emit(events, variant, done->received, "done", std::nullopt);
  return support::ok();
}

}  // namespace hesk::stt
