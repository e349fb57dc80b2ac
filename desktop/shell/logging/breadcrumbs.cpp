/*
 * Keeps a trail of timestamped events in a bounded ring in memory and in a rotated file of JSON
 * lines, and records who holds the shared app lock and since when. A push stamps the event once
 * and writes it to both places; the recent trail is read from the ring alone. The free functions
 * share one trail for the process, made on first use. Ring and file have separate locks, so file
 * work does not hold up readers of the ring.
 */
#include "desktop/shell/logging/breadcrumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "core/paths/app_paths.h"
#include "core/paths/system_folder_provider.h"
#include "support/base/panic.h"
#include "support/base/text.h"
#include "support/fs/private_append.h"

namespace hesk::shell {
namespace {

// Guards only which trail is current; the trail's contents have locks of their own.
std::mutex& trail_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Never destroyed: threads that leave a breadcrumb while the process exits still find it.
std::shared_ptr<BreadcrumbTrail>& trail_slot() {
  static auto* slot = new std::shared_ptr<BreadcrumbTrail>;
  return *slot;
}

// Gives out a shared pointer copied under the lock, so a trail that is replaced meanwhile lives on
// until its caller is done.
std::shared_ptr<BreadcrumbTrail> current_trail() {
  std::lock_guard lock(trail_mutex());
  auto& slot = trail_slot();
  if (!slot) slot = std::make_shared<BreadcrumbTrail>(support::real_clock(), breadcrumbs_path());
  return slot;
}

// Shortens the event for the file only; the ring keeps it whole. Line breaks become spaces, so
// "a\nb" is written as "a b".
std::string file_ev(std::string_view ev) {
  std::string out = support::cut_to_chars(ev, kBreadcrumbFileChars);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

}  // namespace

std::uint64_t diag_now_ms(const support::Clock& clock) {
  auto since_epoch = clock.wall_now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t diag_now_ms() { return diag_now_ms(*support::real_clock()); }

// Makes missing parents first, each open to the owner alone; folders that exist keep their
// permissions. The recursion ends at an existing folder or an empty path, which also stands in for
// the parent of a root, since a root is its own parent. A failed mkdir is not reported.
void create_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) return;
  create_private_folder(folder.parent_path() == folder ? std::filesystem::path() : folder.parent_path());
  ::mkdir(folder.c_str(), 0700);
}

BreadcrumbTrail::BreadcrumbTrail(std::shared_ptr<support::Clock> clock, std::filesystem::path file,
                                 support::SizeRotation rotation)
    : clock_(std::move(clock)), file_(std::move(file)), rotation_(rotation) {}

void BreadcrumbTrail::push(std::string_view ev) {
  const std::uint64_t t_ms = diag_now_ms(*clock_);
  {
    // The ring's lock ends with this block, before the file is touched. A poisoned ring loses the
    // entry, but the line is still written.
    auto ring = ring_.lock();
    if (!ring.poisoned()) {
      while (ring->size() >= kBreadcrumbRing) ring->pop_front();
      ring->push_back(Breadcrumb{std::string(ev), t_ms});
    }
  }
  append_line(ev, t_ms);
}

void BreadcrumbTrail::append_line(std::string_view ev, std::uint64_t t_ms) {
  create_private_folder(file_.parent_path());
  support::json::Value line = support::json::Object{};
  line["ev"] = file_ev(ev);
  // Numbered before the file lock is taken, so two threads may write their lines out of order, say
  // 8 before 7.
  line["seq"] = seq_.fetch_add(1) + 1;
  line["t_ms"] = t_ms;
  std::string text = line.dump() + "\n";
  // Held from the open to the last write, so no other push on this trail can rotate the file in
  // between.
  std::lock_guard file_lock(file_mutex_);
  int fd = support::open_private_append(file_);
  if (fd < 0) return;
  struct stat info {};
  // The size is tested before writing: a file one byte short of max_bytes still takes a whole
  // line, and the next push rotates it.
  if (::fstat(fd, &info) == 0 && static_cast<std::uintmax_t>(info.st_size) >= rotation_.max_bytes) {
    ::close(fd);
    (void)support::rotate_file(file_, rotation_.keep);
    fd = support::open_private_append(file_);
    if (fd < 0) return;
  }
  // One write per line: O_APPEND keeps lines of concurrent callers whole.
  std::size_t done = 0;
  // A short write goes on with the rest and an interrupted one is tried again; on another error
  // the remainder of the line is dropped.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

support::json::Value BreadcrumbTrail::recent() const {
  const std::uint64_t now = diag_now_ms(*clock_);
  support::json::Value trail = support::json::Array{};
  auto ring = ring_.lock();
  if (ring.poisoned()) return trail;
  std::size_t take = std::min(ring->size(), kTrailLength);
  // Begins take entries before the end, so the newest ones are listed, oldest first.
  for (auto it = ring->end() - static_cast<std::ptrdiff_t>(take); it != ring->end(); ++it) {
    support::json::Value entry = support::json::Object{};
    // With now at 5000, an entry from 4200 is 800 ms old. If the clock was set back and the entry
    // lies ahead of now, the age is 0 instead of wrapping.
    entry["ago_ms"] = it->t_ms > now ? std::uint64_t{0} : now - it->t_ms;
    entry["ev"] = it->ev;
    trail.push_back(std::move(entry));
  }
  return trail;
}

std::vector<Breadcrumb> BreadcrumbTrail::ring() const {
  auto ring = ring_.lock();
  if (ring.poisoned()) return {};
  return {ring->begin(), ring->end()};
}

void BreadcrumbTrail::poison_ring_for_tests() {
  try {
    // The guard is alive while the panic unwinds, which is what poisons the lock.
    auto ring = ring_.lock();
    support::panic("poisoning the breadcrumb ring for a test");
  } catch (const support::Panic&) {
  }
}

std::filesystem::path program_logs_dir() { return core::logs_dir(core::system_folder_provider()); }
std::filesystem::path breadcrumbs_path() { return program_logs_dir() / kBreadcrumbsFileName; }
std::filesystem::path backend_log_path() { return program_logs_dir() / kBackendLogFileName; }

void replace_process_breadcrumbs_for_tests(std::shared_ptr<BreadcrumbTrail> replacement) {
  std::lock_guard lock(trail_mutex());
  trail_slot() = std::move(replacement);
}

void push_breadcrumb(std::string ev) { current_trail()->push(ev); }
void push_breadcrumb_str(std::string_view ev) { current_trail()->push(ev); }
support::json::Value recent_breadcrumbs() { return current_trail()->recent(); }

// Writers go on under a poisoned lock: the label is replaced whole, so nothing half-made is read.
void LockHolderRecord::set(std::string holder, std::uint64_t since_ms) {
  auto label = holder_.lock();
  *label = std::move(holder);
  // Stored with the label's lock held. report reads both under that lock, so it cannot pair a new
  // holder with an old time.
  since_ms_.store(since_ms);
}

void LockHolderRecord::clear() {
  auto label = holder_.lock();
  label->reset();
  since_ms_.store(0);
}

support::json::Value LockHolderRecord::report(std::uint64_t now_ms) const {
  auto label = holder_.lock();
  support::json::Value out = support::json::Object{};
  // Unlike set and clear, a report does not read through a poisoned lock; it answers as if nobody
  // held the app lock.
  if (label.poisoned()) {
    out["held_ms"] = std::uint64_t{0};
    out["holder"] = "none";
    return out;
  }
  const std::uint64_t since = since_ms_.load();
  // A since of 0 means cleared, and one later than now_ms means the clock went back; both report
  // 0. Since 650 and now 900 give 250.
  out["held_ms"] = (since == 0 || since > now_ms) ? std::uint64_t{0} : now_ms - since;
  out["holder"] = label->value_or("none");
  return out;
}

LockHolderRecord& shared_app_lock_record() {
  static auto* record = new LockHolderRecord;
  return *record;
}

support::json::Value shared_app_lock_holder() { return shared_app_lock_record().report(diag_now_ms()); }

}  // namespace hesk::shell
