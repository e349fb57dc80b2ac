#include "core/reporter/diagnostics_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/paths/private_folder.h"
#include "support/base/text.h"
#include "support/fs/atomic_write.h"
#include "support/fs/private_append.h"
#include "support/log/log.h"

namespace hesk::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "hesk_core::reporter";

std::string errno_text() { return std::generic_category().message(errno); }

bool is_blank(std::string_view line) { return support::trim(line).empty(); }

// Lines as a line reader gives them: without the line feed (and a carriage return before it);
// a last line without a line feed still counts.
std::vector<std::string> split_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < bytes.size()) {
    std::size_t end = bytes.find('\n', from);
    std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    from = next;
  }
  return lines;
}

support::Result<std::string> read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("open diagnostics queue: " + errno_text());
  // istream::read turns a failed read into badbit; an istreambuf_iterator would throw instead.
  std::string bytes;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::unexpected("read diagnostics queue: " + errno_text());
  return bytes;
}

// A line as the readers take it back: they drop one carriage return before the line feed, so a
// line that itself ends in one is written with another.
void append_line(std::string& out, std::string_view line) {
  out += line;
  if (line.ends_with('\r')) out += '\r';
  out += '\n';
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) append_line(out, line);
  return out;
}

}  // namespace

BatchRemoval lines_after_batch(std::vector<std::string> lines, std::span<const std::string> batch) {
  std::vector<std::size_t> content;  // positions of the non-blank lines
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_blank(lines[i])) content.push_back(i);
  }
  // The smallest skip of already-gone batch lines whose remainder matches the front.
  for (std::size_t skip = 0; skip < batch.size(); ++skip) {
    std::size_t count = batch.size() - skip;
    if (content.size() < count) continue;
    bool matches = true;
    for (std::size_t j = 0; j < count && matches; ++j) {
      matches = lines[content[j]] == batch[skip + j];
    }
    if (!matches) continue;
    std::size_t cut = content[count - 1] + 1;
    BatchRemoval removal;
    removal.removed = count;
    removal.kept.assign(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(cut)),
                        std::make_move_iterator(lines.end()));
    return removal;
  }
  return BatchRemoval{std::move(lines), 0};
}

DiagnosticsQueue::DiagnosticsQueue(fs::path file, QueueLimits limits) : file_(std::move(file)), limits_(limits) {
  if (limits_.trim_to_bytes > limits_.max_bytes) limits_.trim_to_bytes = limits_.max_bytes;
}

support::Result<void> DiagnosticsQueue::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::uintmax_t needed = line.size() + 1;
  if (needed > limits_.trim_to_bytes) {
    return std::unexpected("diagnostics event longer than the queue allows");
  }
  std::error_code ec;
  ec = core::create_private_folders(file_.parent_path());
  if (ec) return std::unexpected("create diagnostics dir: " + ec.message());

  std::uintmax_t size = fs::file_size(file_, ec);
  if (ec) size = 0;  // no file yet
  if (size + needed > limits_.max_bytes) return trim_and_append_locked(line);

  // The queue holds error texts: the user's alone, narrowed if an older run left it wider, and
  // never written through a link.
  int fd = support::open_private_append(file_);
  if (fd < 0) return std::unexpected("open diagnostics queue: " + errno_text());
  std::FILE* out = ::fdopen(fd, "ab");
  if (out == nullptr) {
    std::string why = errno_text();
    ::close(fd);
    return std::unexpected("open diagnostics queue: " + why);
  }
  std::string bytes(line);
  bytes += '\n';
  // One write of the whole line under the lock: no other append can come between its parts.
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  bool closed = std::fclose(out) == 0;
  if (!written || !closed) return std::unexpected("write diagnostics queue: " + errno_text());
  return {};
}

support::Result<void> DiagnosticsQueue::trim_and_append_locked(std::string_view line) {
  TRY_ASSIGN(auto bytes, read_all(file_));
  std::vector<std::string> lines = split_lines(bytes);

  std::uintmax_t budget = limits_.trim_to_bytes - (line.size() + 1);
  std::uintmax_t used = 0;
  std::size_t first_kept = lines.size();
  while (first_kept > 0 && used + lines[first_kept - 1].size() + 1 <= budget) {
    --first_kept;
    used += lines[first_kept].size() + 1;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(used + line.size() + 1));
  for (std::size_t i = first_kept; i < lines.size(); ++i) append_line(out, lines[i]);
  out += line;
  out += '\n';
  if (auto written = support::write_file_atomic(file_, out); !written) {
    return std::unexpected("write diagnostics queue: " + written.error().message());
  }
  support::log::info(kLogTarget, "[diagnostics] queue over its size cap; dropped the oldest lines",
                     {{"dropped", std::to_string(first_kept)}});
  return {};
}

support::Result<std::optional<QueueBatch>> DiagnosticsQueue::read_batch(std::size_t max_lines) const {
  QueueBatch batch;
  {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (!fs::exists(file_, ec)) return std::optional<QueueBatch>();
    std::ifstream in(file_, std::ios::binary);
    if (!in) return std::unexpected("open diagnostics queue: " + errno_text());
    std::string line;
    while (batch.lines.size() < max_lines && std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!support::is_valid_utf8(line) || is_blank(line)) continue;
      batch.lines.push_back(line);
    }
  }
  for (const std::string& line : batch.lines) {
    auto event = support::json::Value::parse(line, support::json::Duplicates::keep_last);
    if (event) batch.events.push_back(std::move(*event));
  }
  return std::optional<QueueBatch>(std::move(batch));
}

support::Result<std::size_t> DiagnosticsQueue::remove_batch(std::span<const std::string> batch) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  std::error_code ec;
  if (fs::exists(file_, ec)) {
    TRY_ASSIGN(auto bytes, read_all(file_));
    for (std::string& line : split_lines(bytes)) {
      // Lines that cannot be read as text are never uploaded; the rewrite lets them go.
      if (support::is_valid_utf8(line)) lines.push_back(std::move(line));
    }
  }
  BatchRemoval removal = lines_after_batch(std::move(lines), batch);
  if (removal.removed == 0) return std::size_t{0};
  ec = core::create_private_folders(file_.parent_path());
  if (ec) return std::unexpected("create diagnostics dir: " + ec.message());
  if (auto written = support::write_file_atomic(file_, join_lines(removal.kept)); !written) {
    return std::unexpected("write diagnostics queue: " + written.error().message());
  }
  return removal.removed;
}

}  // namespace hesk::core
