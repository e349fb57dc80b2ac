#pragma once
// Downloading a Nemotron model file: one HTTPS GET streamed into a ".part" file beside the model,
// the SHA-256 digest computed while the bytes go to disk, the exact size checked (announced length
// first, then the byte count, then the digest) and only then the rename into place. A failure
// leaves no ".part" behind and never touches an installed file. Downloads run one at a time
// process-wide, so two requests for one variant never write one ".part": the second waits, then
// finds the model installed. Removing a variant stops its download first.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/model_transfer.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/events/app_events.h"
#include "support/runtime/cancellation.h"
#include "support/runtime/worker_pool.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::stt {

// The shared transfer's buffer, progress step and bound on each wait of the client.
inline constexpr std::size_t kNemotronReadBuffer = kTransferReadBuffer;
inline constexpr std::uint64_t kNemotronProgressStep = kTransferProgressStep;
inline constexpr std::chrono::seconds kNemotronHttpTimeout = kTransferHttpTimeout;
inline constexpr std::string_view kNemotronRepository = "nemotron-3.5-asr-streaming-0.6b-gguf";

// Where one variant comes from and what the genuine file is.
struct NemotronDownloadEntry {
  std::string file_name;
  std::string url;  // must be https
  std::uint64_t exact_size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
};

struct NemotronDownloadTable {
  NemotronDownloadEntry q4;
  NemotronDownloadEntry q8;

  const NemotronDownloadEntry& at(NemotronVariant variant) const { return variant == NemotronVariant::Q4 ? q4 : q8; }
};

// The build's settings: the host with the publisher's account ("https://host/account") and the two
// digests. Empty when the build was made without them; such a download fails before any request.
struct NemotronDownloadSettings {
  std::string base_url;
  std::string q4_sha256;
  std::string q8_sha256;

  static NemotronDownloadSettings built_in();
};

// The catalogue's files and exact sizes at "{base}/nemotron-3.5-asr-streaming-0.6b-gguf/resolve/main/{file}".
NemotronDownloadTable nemotron_download_table(const NemotronDownloadSettings& settings);

struct NemotronDownloadServices {
  std::shared_ptr<const core::FolderProvider> folders;
  std::shared_ptr<support::Clock> clock = support::real_clock();
  std::shared_ptr<const support::Env> env;  // proxies; null: the process environment
  NemotronDownloadTable table;
  // A PEM file of certificates trusted besides the system's.
  std::optional<std::string> extra_ca_file;
  // Empties the loaded-model cache once a new file is in place.
  std::function<void()> clear_model_cache;
};

class NemotronDownloads {
 public:
  explicit NemotronDownloads(NemotronDownloadServices services);

  // Whether the variant's file is in place at the table's exact size.
  bool installed(NemotronVariant variant) const;

  // The whole download on the calling thread, its progress emitted to `events`; success also when
  // the file was already in place (having waited behind another download of it).
  support::Result<void> download_nemotron_model_task(NemotronVariant variant, support::AppEvents& events);

  // The command's body: parse the code, answer at once when installed, else run the task on
  // `pool` and wait for it.
  support::Result<void> download_nemotron_model(std::string_view code, support::WorkerPool& pool,
                                                support::AppEvents& events);

  // Cancels the running download of `variant`, if any, and returns once it has ended.
  void stop_download(NemotronVariant variant);

  // Tests: how many downloads wait for the one that runs, and a bounded real wait for a count.
  std::size_t waiting() const;
  bool wait_until_waiting(std::size_t n, std::chrono::steady_clock::duration real_bound) const;

 private:
  support::Result<void> transfer(NemotronVariant variant, support::AppEvents& events,
                                 const support::CancellationToken& cancel);
  void emit(support::AppEvents& events, NemotronVariant variant, std::uint64_t received, std::string_view status,
            std::optional<std::string> error);

  NemotronDownloadServices services_;
  // Held from the first step of a download to its end: one download at a time. Poisoned when a
  // download ended abnormally while holding it.
  support::Mutex<bool> registry_;

  mutable std::mutex active_mutex_;
  mutable std::condition_variable active_changed_;
  std::optional<NemotronVariant> active_;
  std::optional<support::CancellationSource> active_cancel_;
  std::size_t waiting_ = 0;
};

}  // namespace hesk::stt
