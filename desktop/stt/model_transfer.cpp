/*
 * Downloads one model file over HTTPS into a part file and renames it to its final path once size
 * and digest have been checked. The plan is checked before any request is made; then on_head
 * judges the response and opens the part file, and on_chunk collects the body in a buffer that
 * drain writes, hashes and counts. Callbacks can only tell the client to stop, so they leave the
 * reason in stopped, which is read after the exchange. Failures all go through fail, which removes
 * the part file.
 */
#include "desktop/stt/model_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/stt/detail/sha256_stream.h"
#include "desktop/stt/detail/transfer_checks.h"
#include "support/base/text.h"
#include "support/http/client.h"

namespace hesk::stt {

namespace {

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The part file, written with plain system calls so that a full disk shows at the write itself.
class PartFile {
 public:
  ~PartFile() { close(); }
  // Truncates whatever an earlier attempt left: a transfer starts from byte zero and never
  // resumes.
  support::Result<void> create(const std::filesystem::path& path) {
    // Model files stay in the app-data folder, the user's alone.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return std::unexpected(system_text(errno));
    return support::ok();
  }
  support::Result<void> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // A write may take fewer bytes than offered: if 40,000 of 65,536 go through, the loop offers
      // the remaining 25,536. An interrupted call is simply repeated.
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
    // Makes close repeatable, which matters because fail, flush_and_close and the destructor may
    // each call it.
    fd_ = -1;
  }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

bool is_sha256_hex(std::string_view text) {
  // 32 digest bytes at two hex digits each. Uppercase digits are refused below.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<TransferDone, TransferFailure> transfer_model_file(const TransferPlan& plan,
                                                                 const TransferObserver& observer,
                                                                 const support::CancellationToken& cancel) {
  PartFile file;
  std::uint64_t received = 0;
  std::uint64_t total = plan.size;
  // Reads received and total at the moment of the call, so the failure carries the current counts.
  // It closes before removing, and a part file that does not exist is no problem.
  auto fail = [&](TransferFault fault, std::string detail = {}, int status = 0) {
    file.close();
    std::error_code ignored;
    std::filesystem::remove(plan.part, ignored);
    return std::unexpected(TransferFailure{fault, std::move(detail), status, received, total});
  };

  // The file is trusted only by its digest and the address only over TLS.
  if (plan.url.empty()) return fail(TransferFault::NoAddress);
  if (!support::to_ascii_lower(plan.url).starts_with("https://")) return fail(TransferFault::NotHttps);
  if (!is_sha256_hex(plan.sha256)) return fail(TransferFault::NoDigest);

  support::http::HttpClient client({plan.clock ? plan.clock : support::real_clock(), plan.env, nullptr});
  support::http::Request request = support::http::Request::get(plan.url);
  request.connect_timeout(kTransferHttpTimeout).read_timeout(kTransferHttpTimeout);
  if (plan.extra_ca_file) request.extra_ca_file(*plan.extra_ca_file);

  detail::Sha256Stream digest;
  std::vector<char> buffer;
  std::size_t filled = 0;
  std::uint64_t last_reported = 0;
  bool head_seen = false;
  // Set by a callback that stopped the exchange.
  std::optional<TransferFailure> stopped;

  auto stop_with = [&](TransferFault fault, std::string detail = {}, int status = 0) {
    stopped = TransferFailure{fault, std::move(detail), status, received, total};
    return support::http::Flow::Stop;
  };
  // Bytes are hashed and counted only after they are written, so received never includes a block
  // whose write failed.
  auto drain = [&]() -> bool {
    if (filled == 0) return true;
    const std::string_view bytes(buffer.data(), filled);
    if (auto written = file.write_all(bytes); !written) {
      stop_with(TransferFault::Write, written.error());
      return false;
    }
    digest.update(bytes);
    received += filled;
    filled = 0;
    // Checked once per drained block, so reports come at least one step apart. The last stretch
    // may end without one; TransferDone has the final count.
    if (received - last_reported >= kTransferProgressStep) {
      if (observer.progress) observer.progress(received, total);
      last_reported = received;
    }
    return true;
  };

  support::http::StreamHandler handler;
  handler.on_head = [&](const support::http::ResponseHead& head) {
    head_seen = true;
    const auto announced = head.headers.get("Content-Length");
    const detail::HeadVerdict verdict = detail::check_transfer_head(
        plan, head.status, announced ? std::optional<std::string_view>(*announced) : std::nullopt);
    // An exact plan's failure carries the announced length as its total.
    total = verdict.total;
    if (verdict.fault)
      return stop_with(*verdict.fault, {}, *verdict.fault == TransferFault::HttpStatus ? head.status : 0);
    if (auto created = file.create(plan.part); !created) return stop_with(TransferFault::CreatePart, created.error());
    // Has to happen before the first chunk: on_chunk fills up to this size and could take nothing
    // from an empty buffer.
    buffer.resize(kTransferReadBuffer);
    if (observer.started) observer.started(total);
    return support::http::Flow::Continue;
  };
  handler.on_chunk = [&](std::string_view piece) {
    if (observer.stop_requested && observer.stop_requested()) return stop_with(TransferFault::Cancelled);
    while (!piece.empty()) {
      const std::size_t take = std::min(piece.size(), buffer.size() - filled);
      std::memcpy(buffer.data() + filled, piece.data(), take);
      filled += take;
      piece.remove_prefix(take);
      // Draining as soon as the buffer is full leaves room for at least one byte on the next pass,
      // so the loop always advances.
      if (filled == buffer.size() && !drain()) return support::http::Flow::Stop;
    }
    return support::http::Flow::Continue;
  };

  support::http::StreamResult streamed = client.send_streaming(request, handler, cancel);
  // The counts have not moved since the callback stopped.
  if (stopped) return fail(stopped->fault, std::move(stopped->detail), stopped->status);
  if (!streamed) {
    if (streamed.error().is_cancelled()) return fail(TransferFault::Cancelled);
    // Once a head has arrived the fault lies in reading the body, before that in the request
    // itself.
    return fail(head_seen ? TransferFault::Read : TransferFault::Request, streamed.error().display());
  }
  // The body ended with what is left in the buffer still to write.
  if (!file.is_open()) return fail(TransferFault::NoBody);
  // Asked once more because a stop may come after the last chunk, when on_chunk no longer runs.
  if (observer.stop_requested && observer.stop_requested()) return fail(TransferFault::Cancelled);
  if (!drain()) return fail(stopped->fault, std::move(stopped->detail));
  file.flush_and_close();

  // Comes before the rename, so a file that fails the check never reaches the final path.
  if (auto fault = detail::check_transfer_body(plan, received, total, digest.finish_hex())) return fail(*fault);
  std::error_code rename_error;
  // On POSIX this replaces an existing final file in one step, and it fails if the two paths are
  // on different file systems.
  std::filesystem::rename(plan.part, plan.final_path, rename_error);
  if (rename_error) return fail(TransferFault::Finalize, rename_error.message());
  return TransferDone{received, total};
}

}  // namespace hesk::stt
