#pragma once
// Breadcrumbs: short "area:event" texts recorded at decision points. The newest 32 stay in memory
// for the trail that failure reports carry; each one is also appended to crash-breadcrumbs.jsonl
// in the logs folder, so the trail outlives a crash or a kill.
//
// Also here: the millisecond wall clock they use, and the record of who holds the shared
// dictation state's lock (written by its lock, read by the stuck-finish diagnostics).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/size_rotation.h"
#include "support/json/value.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::shell {

inline constexpr std::size_t kBreadcrumbRing = 32;
inline constexpr std::size_t kTrailLength = 20;
// Longest "ev" text of a file line, in characters; the ring keeps the whole text.
inline constexpr std::size_t kBreadcrumbFileChars = 240;
inline constexpr std::string_view kBreadcrumbsFileName = "crash-breadcrumbs.jsonl";
inline constexpr std::string_view kBackendLogFileName = "backend.log";
// Lines are about 100 bytes: 2 MB holds the last ~20,000 decisions, two older files are kept.
inline constexpr support::SizeRotation kBreadcrumbsRotation{2'000'000, 2};

struct Breadcrumb {
  std::string ev;
  std::uint64_t t_ms = 0;  // Unix milliseconds when recorded
};

// Whole Unix milliseconds of `clock`'s wall time; 0 before 1970.
std::uint64_t diag_now_ms(const support::Clock& clock);
// The same on the real clock.
std::uint64_t diag_now_ms();

// One process's ring, line counter and file. Any thread may push.
class BreadcrumbTrail {
 public:
  BreadcrumbTrail(std::shared_ptr<support::Clock> clock, std::filesystem::path file,
                  support::SizeRotation rotation = kBreadcrumbsRotation);

  void push(std::string_view ev);
  // The newest entries (at most 20), oldest first, each {"ago_ms", "ev"}.
  support::json::Value recent() const;
  // The whole ring, oldest first.
  std::vector<Breadcrumb> ring() const;
  const std::filesystem::path& file() const { return file_; }
  const support::Clock& clock() const { return *clock_; }

  // Test hook: poisons the ring's lock as a panic under it would. From then on pushes reach
  // the file only and the trail is empty.
  void poison_ring_for_tests();

 private:
  void append_line(std::string_view ev, std::uint64_t t_ms);

  std::shared_ptr<support::Clock> clock_;
  std::filesystem::path file_;
  // Poison-aware: after a panic under the lock the ring may be half-changed, so it is left alone
  // rather than read or extended.
  mutable support::Mutex<std::deque<Breadcrumb>> ring_;
  std::atomic<std::uint64_t> seq_{0};
  support::SizeRotation rotation_;
  // One writer at a time checks the size and rotates, so a full file is rotated once.
  std::mutex file_mutex_;
};

// The logs folder of the running program (core's logs_dir over the system folders).
std::filesystem::path program_logs_dir();
// The logs folder joined with crash-breadcrumbs.jsonl / backend.log.
std::filesystem::path breadcrumbs_path();
std::filesystem::path backend_log_path();

// The process-wide trail is made on first use over the real clock and breadcrumbs_path().
// Test hook: makes `replacement` the process-wide trail; null makes a fresh default on next use.
void replace_process_breadcrumbs_for_tests(std::shared_ptr<BreadcrumbTrail> replacement);

void push_breadcrumb(std::string ev);
void push_breadcrumb_str(std::string_view ev);
support::json::Value recent_breadcrumbs();

// Who holds the shared dictation state's lock, and since when.
class LockHolderRecord {
 public:
  // Written by the lock when it is taken, cleared when its guard is released.
  void set(std::string holder, std::uint64_t since_ms);
  void clear();
  // {"held_ms", "holder"}: "none" and 0 while nobody holds it; a clock set back reads 0; a
  // poisoned label lock reads as nobody.
  support::json::Value report(std::uint64_t now_ms) const;

 private:
  mutable support::Mutex<std::optional<std::string>> holder_;
  std::atomic<std::uint64_t> since_ms_{0};
};

LockHolderRecord& shared_app_lock_record();
// The process-wide record's report at diag_now_ms().
support::json::Value shared_app_lock_holder();

// Creates `folder` and missing parents; the ones made here are readable by the user only, since
// the logs hold dictated text and user actions. Errors are ignored (the later open fails too).
void create_private_folder(const std::filesystem::path& folder);

}  // namespace hesk::shell
