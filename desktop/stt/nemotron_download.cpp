#include "desktop/stt/nemotron_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop/stt/detail/sha256_stream.h"
#include "desktop/stt/nemotron_catalog.h"
#include "support/base/text.h"
#include "support/http/client.h"
#include "support/http/status.h"

namespace hesk::stt {

namespace {

#ifndef TOLVANE_NEMOTRON_DOWNLOAD_BASE
#define TOLVANE_NEMOTRON_DOWNLOAD_BASE ""
#endif
#ifndef TOLVANE_NEMOTRON_Q4_SHA256
#define TOLVANE_NEMOTRON_Q4_SHA256 ""
#endif
#ifndef TOLVANE_NEMOTRON_Q8_SHA256
#define TOLVANE_NEMOTRON_Q8_SHA256 ""
#endif

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = support::trim_ascii(text);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The part file, written with plain system calls so that a full disk shows at the write itself.
class PartFile {
 public:
  ~PartFile() { close(); }
  support::Result<void> create(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::unexpected(system_text(errno));
    return support::ok();
  }
  support::Result<void> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return support::ok();
  }
  // A failed flush is not an error: the size and digest were taken from the bytes themselves.
  void flush_and_close() {
    if (fd_ >= 0) ::fsync(fd_);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

NemotronDownloadSettings NemotronDownloadSettings::built_in() {
  return NemotronDownloadSettings{TOLVANE_NEMOTRON_DOWNLOAD_BASE, TOLVANE_NEMOTRON_Q4_SHA256,
                                  TOLVANE_NEMOTRON_Q8_SHA256};
}

NemotronDownloadTable nemotron_download_table(const NemotronDownloadSettings& settings) {
  std::string base = settings.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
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
  if (!services_.clock) services_.clock = support::real_clock();
}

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

std::string NemotronDownloads::fail(support::AppEvents& events, NemotronVariant variant,
                                    const std::filesystem::path& part, std::string message, std::uint64_t received) {
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
  emit(events, variant, received, "error", message);
  return message;
}

support::Result<void> NemotronDownloads::download_nemotron_model(std::string_view code, support::WorkerPool& pool,
                                                                 support::AppEvents& events) {
  TRY_ASSIGN(NemotronVariant variant, parse_nemotron_variant_code(code));
  if (installed(variant)) return support::ok();
  auto task = pool.spawn([this, variant, &events] { return download_nemotron_model_task(variant, events); });
  auto joined = task.join();
  if (!joined) return std::unexpected(fmt::format("Nemotron download task failed: {}", joined.error().display()));
  return std::move(*joined);
}

support::Result<void> NemotronDownloads::download_nemotron_model_task(NemotronVariant variant,
                                                                      support::AppEvents& events) {
  {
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

  support::CancellationSource cancel;
  {
    std::lock_guard lock(active_mutex_);
    active_ = variant;
    active_cancel_ = cancel;
  }
  // Cleared on every way out, a panic included, so a removal waiting for this download returns.
  struct ClearActive {
    NemotronDownloads& downloads;
    ~ClearActive() {
      {
        std::lock_guard lock(downloads.active_mutex_);
        downloads.active_.reset();
        downloads.active_cancel_.reset();
      }
      downloads.active_changed_.notify_all();
    }
  } clear_active{*this};
  return transfer(variant, events, cancel.token());
}

void NemotronDownloads::stop_download(NemotronVariant variant) {
  std::unique_lock lock(active_mutex_);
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
  return active_changed_.wait_for(lock, real_bound, [&] { return waiting_ >= n; });
}

support::Result<void> NemotronDownloads::transfer(NemotronVariant variant, support::AppEvents& events,
                                                  const support::CancellationToken& cancel) {
  const NemotronDownloadEntry& entry = services_.table.at(variant);
  const std::filesystem::path final_path = nemotron_model_path(*services_.folders, variant);
  if (!final_path.has_parent_path()) return std::unexpected(std::string("Nemotron model path has no parent directory"));
  std::error_code dir_error;
  std::filesystem::create_directories(final_path.parent_path(), dir_error);
  if (dir_error) return std::unexpected(fmt::format("couldn't create models folder: {}", dir_error.message()));
  std::filesystem::path part = final_path;
  part += ".part";

  // The file is trusted only by its digest and the address only over TLS; a build without either
  // setting cannot download.
  if (entry.url.empty()) {
    return std::unexpected(fail(events, variant, part,
                                "Nemotron HTTP client failed: this build has no download address for the model", 0));
  }
  if (!support::to_ascii_lower(entry.url).starts_with("https://")) {
    return std::unexpected(
        fail(events, variant, part, "Nemotron HTTP client failed: the download address must be https", 0));
  }
  if (!is_sha256_hex(entry.sha256)) {
    return std::unexpected(
        fail(events, variant, part, "Nemotron HTTP client failed: no SHA-256 digest is configured for this model", 0));
  }

  support::http::HttpClient client({services_.clock, services_.env, nullptr});
  support::http::Request request = support::http::Request::get(entry.url);
  request.connect_timeout(kNemotronHttpTimeout).read_timeout(kNemotronHttpTimeout);
  if (services_.extra_ca_file) request.extra_ca_file(*services_.extra_ca_file);

  PartFile file;
  detail::Sha256Stream digest;
  std::vector<char> buffer;
  std::size_t filled = 0;
  std::uint64_t received = 0;
  std::uint64_t last_reported = 0;
  bool head_seen = false;
  std::optional<std::string> failure;  // set by a callback that stopped the transfer
  std::uint64_t failure_received = 0;

  auto stop_with = [&](std::string message) {
    failure = std::move(message);
    failure_received = received;
    return support::http::Flow::Stop;
  };
  auto drain = [&]() -> bool {
    if (filled == 0) return true;
    const std::string_view bytes(buffer.data(), filled);
    if (auto written = file.write_all(bytes); !written) {
      stop_with(fmt::format("Nemotron download write failed: {}", written.error()));
      return false;
    }
    digest.update(bytes);
    received += filled;
    filled = 0;
    if (received - last_reported >= kNemotronProgressStep) {
      emit(events, variant, received, "downloading", std::nullopt);
      last_reported = received;
    }
    return true;
  };

  support::http::StreamHandler handler;
  handler.on_head = [&](const support::http::ResponseHead& head) {
    head_seen = true;
    if (!head.is_success()) {
      return stop_with(fmt::format("Nemotron download failed: HTTP {}", support::http::status_text(head.status)));
    }
    if (auto announced = head.headers.get("Content-Length")) {
      if (auto length = parse_length(*announced); length && *length != entry.exact_size) {
        return stop_with(fmt::format("Nemotron download has an unexpected size ({} bytes)", *length));
      }
    }
    if (auto created = file.create(part); !created) {
      return stop_with(fmt::format("couldn't create Nemotron temporary file: {}", created.error()));
    }
    buffer.resize(kNemotronReadBuffer);
    emit(events, variant, 0, "downloading", std::nullopt);
    return support::http::Flow::Continue;
  };
  handler.on_chunk = [&](std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t take = std::min(piece.size(), buffer.size() - filled);
      std::memcpy(buffer.data() + filled, piece.data(), take);
      filled += take;
      piece.remove_prefix(take);
      if (filled == buffer.size() && !drain()) return support::http::Flow::Stop;
    }
    return support::http::Flow::Continue;
  };

  support::http::StreamResult streamed = client.send_streaming(request, handler, cancel);
  if (failure) {
    file.close();
    return std::unexpected(fail(events, variant, part, std::move(*failure), failure_received));
  }
  if (!streamed) {
    file.close();
    if (streamed.error().is_cancelled()) {
      return std::unexpected(fail(events, variant, part, "Nemotron download was cancelled", received));
    }
    const std::string text = streamed.error().display();
    return std::unexpected(fail(events, variant, part,
                                head_seen ? fmt::format("Nemotron download read failed: {}", text)
                                          : fmt::format("Nemotron download request failed: {}", text),
                                received));
  }
  // The body ended with what is left in the buffer still to write.
  if (!file.is_open()) {
    return std::unexpected(
        fail(events, variant, part, "couldn't create Nemotron temporary file: the response had no body", 0));
  }
  if (!drain()) {
    file.close();
    return std::unexpected(fail(events, variant, part, std::move(*failure), failure_received));
  }
  file.flush_and_close();

  if (received != entry.exact_size) {
    return std::unexpected(
        fail(events, variant, part,
             fmt::format("Nemotron download ended with the wrong size ({}/{} bytes)", received, entry.exact_size),
             received));
  }
  if (digest.finish_hex() != entry.sha256) {
    return std::unexpected(
        fail(events, variant, part, "Nemotron download failed its integrity check. Please try again.", received));
  }
  std::error_code rename_error;
  std::filesystem::rename(part, final_path, rename_error);
  if (rename_error) {
    return std::unexpected(fail(events, variant, part,
                                fmt::format("couldn't finalize Nemotron model: {}", rename_error.message()), received));
  }
  if (services_.clear_model_cache) services_.clear_model_cache();
  emit(events, variant, received, "done", std::nullopt);
  return support::ok();
}

}  // namespace hesk::stt
