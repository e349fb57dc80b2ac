/*
 * Sends recorder lines to the process's standard streams or, for tests, into mutex-guarded lists
 * that are handed out as copies.
 */
#include "recorder/console.h"

#include <cstdio>

namespace hesk::recorder {
namespace {

class StandardConsole final : public RecorderConsole {
 public:
  void out(std::string_view line) override { write(stdout, line); }
  void err(std::string_view line) override { write(stderr, line); }

 private:
  static void write(std::FILE* stream, std::string_view line) {
    // The length is passed explicitly because a string_view need not be null-terminated; the flush
    // pushes the line out at once even when the stream is buffered.
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
  }
};

}  // namespace

std::shared_ptr<RecorderConsole> standard_console() {
  // Kept for the life of the process: capture threads may still write while it shuts down.
  static auto* console = new std::shared_ptr<RecorderConsole>(std::make_shared<StandardConsole>());
  return *console;
}

void RecordingConsole::out(std::string_view line) {
  std::lock_guard lock(mutex_);
  out_.emplace_back(line);
}

void RecordingConsole::err(std::string_view line) {
  std::lock_guard lock(mutex_);
  err_.emplace_back(line);
}

std::vector<std::string> RecordingConsole::out_lines() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::vector<std::string> RecordingConsole::err_lines() const {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace hesk::recorder
