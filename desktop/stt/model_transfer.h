#pragma once
// One model file fetched over HTTPS: a GET streamed through one reused buffer into a ".part" file
// beside the destination, hashed with SHA-256 on the way, its size and digest checked, and only
// then renamed into place. Every failure removes the ".part" and leaves the destination as it was.
// Each wait of the client (the response head, each read of the body) is bounded on the clock.
// Callers turn the failure into their own sentences.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/base/env.h"
#include "support/runtime/cancellation.h"
#include "support/time/clock.h"

namespace hesk::stt {

// One read of the body goes into this buffer, which is reused for the whole transfer.
inline constexpr std::size_t kTransferReadBuffer = 262'144;
// Progress is reported after at least this many new bytes (decimal, as the pages show sizes).
inline constexpr std::uint64_t kTransferProgressStep = 2'000'000;
// Each wait of the client, not the whole transfer.
inline constexpr std::chrono::seconds kTransferHttpTimeout{30};

struct TransferPlan {
  std::string url;  // must be https
  std::filesystem::path part;
  std::filesystem::path final_path;
  // Exact: the file is exactly `size` bytes, announced or not. Otherwise `size` is the total only
  // when the server announces no length, and the body must reach the total.
  std::uint64_t size = 0;
  bool exact = false;
  std::string sha256;                        // 64 lower-case hexadecimal characters
  std::optional<std::string> extra_ca_file;  // PEM certificates trusted besides the system's
  std::shared_ptr<support::Clock> clock;     // null: the real clock
  std::shared_ptr<const support::Env> env;   // proxies; null: the process environment
};

enum class TransferFault {
  NoAddress,      // the plan has no address
  NotHttps,       // the address is not https
  NoDigest,       // the plan's digest is not a SHA-256 in lower-case hex
  Request,        // no response head (connection, TLS, time-out)
  HttpStatus,     // a status outside 200..299
  AnnouncedSize,  // an exact plan and another announced length
  CreatePart,     // the ".part" could not be created
  NoBody,         // the exchange ended before any body was planned
  Write,          // the ".part" could not be written
  Read,           // the body broke off
  Cancelled,      // the token or the stop check asked to stop
  WrongSize,      // exact plan: another byte count
  EndedEarly,     // fewer bytes than the total
  Digest,         // the bytes are not the expected file
  Finalize,       // the rename into place failed
};

struct TransferFailure {
  TransferFault fault;
  std::string detail;  // the system's or the client's text, when there is one
  int status = 0;      // HttpStatus
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

struct TransferObserver {
  // The head was accepted and the ".part" created; nothing was written yet.
  std::function<void(std::uint64_t total)> started;
  // After at least kTransferProgressStep new bytes reached the ".part".
  std::function<void(std::uint64_t received, std::uint64_t total)> progress;
  // Asked before each buffer of the body is taken; true stops the transfer as cancelled.
  std::function<bool()> stop_requested;
};

struct TransferDone {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

// Blocks until the file is in place or the transfer failed. The destination's folder must exist.
std::expected<TransferDone, TransferFailure> transfer_model_file(const TransferPlan& plan,
                                                                 const TransferObserver& observer,
                                                                 const support::CancellationToken& cancel);

bool is_sha256_hex(std::string_view text);

}  // namespace hesk::stt
