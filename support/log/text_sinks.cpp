// The text outputs, on spdlog's sinks: spdlog gives the per-sink locking and the writes, our own
// line form goes in as the whole message. The log file is opened here rather than by spdlog's
// file sink so the open never retries with sleeps, the descriptor is close-on-exec, and a
// failure gives the system's own error text.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "support/fs/private_append.h"
#include "support/log/console_sink.h"
#include "support/log/file_sink.h"
#include "support/log/line_format.h"

namespace support::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// The message is already the whole line; the pattern only adds the line end.
std::unique_ptr<spdlog::formatter> message_only_formatter() {
  return std::make_unique<spdlog::pattern_formatter>("%v");
}

void write_to(spdlog::sinks::sink& sink, const LogEvent& event) {
  std::string line = format_line(event);
  spdlog::details::log_msg msg(event.time, spdlog::source_loc{}, "", to_spdlog(event.level),
                               spdlog::string_view_t(line.data(), line.size()));
  sink.log(msg);
}

class SpdlogSink final : public LogSink {
 public:
  explicit SpdlogSink(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
    sink_->set_formatter(message_only_formatter());
    sink_->set_level(spdlog::level::trace);  // our filter has already decided
  }
  void write(const LogEvent& event) override {
    try {
      write_to(*sink_, event);
    } catch (...) {
      // A full disk or closed stream must not take the caller down; the line is lost.
    }
  }
  void flush() override {
    try {
      sink_->flush();
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// "a": append, create when missing; "e": close-on-exec, so child processes do not hold it. The
// file is the user's alone (the log holds dictated text), and never reached through a link.
std::FILE* open_append(const std::filesystem::path& path) {
  const int fd = support::open_private_append(path);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "ae");
  if (!file) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// An append-mode file sink over a FILE* we opened ourselves; with a rotation, a full file is
// rotated after the line that filled it and writing goes on in a fresh one.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AppendFileSink(std::FILE* file, std::filesystem::path path, std::optional<SizeRotation> rotation)
      : file_(file), path_(std::move(path)), rotation_(rotation) {}
  ~AppendFileSink() override { std::fclose(file_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
    std::fflush(file_);
    if (rotation_) rotate_when_full();
  }
  void flush_() override { std::fflush(file_); }

 private:
  void rotate_when_full() {
    struct stat own {};
    if (::fstat(::fileno(file_), &own) != 0 || static_cast<std::uintmax_t>(own.st_size) < rotation_->max_bytes) {
      return;
    }
    // Another process writing the same log may have rotated it already: then only reopen.
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0 && same_file(own, named) && !rotate_file(path_, rotation_->keep)) return;
    if (std::FILE* fresh = open_append(path_)) {
      std::fclose(file_);
      file_ = fresh;
    }
  }

  std::FILE* file_;
  std::filesystem::path path_;
  std::optional<SizeRotation> rotation_;
};

}  // namespace

std::shared_ptr<LogSink> make_stderr_sink() {
  return std::make_shared<SpdlogSink>(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

Result<std::shared_ptr<LogSink>> open_log_file_sink(const std::filesystem::path& path,
                                                    std::optional<SizeRotation> rotation) {
  std::FILE* file = open_append(path);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  return std::make_shared<SpdlogSink>(std::make_shared<AppendFileSink>(file, path, rotation));
}

std::shared_ptr<LogSink> open_log_file_or_warn(const std::filesystem::path& path,
                                               std::optional<SizeRotation> rotation) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  auto sink = open_log_file_sink(path, rotation);
  if (sink) return std::move(*sink);
  std::string message = fmt::format("[main] cannot open log file {}: {}; continuing with stderr logging only\n",
                                    path.string(), sink.error());
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
  return nullptr;
}

}  // namespace support::log
