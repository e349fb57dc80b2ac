#pragma once
// Where the recorder writes its plain "[rec] " diagnostic lines: standard error, except the one
// line that names the opened input, which goes to standard output. They bypass the application
// log on purpose, so they show even before logging is set up. Tests record them instead.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hesk::recorder {

class RecorderConsole {
 public:
  virtual ~RecorderConsole() = default;
  // Each call writes one whole line, newline included. Callable from any thread.
  virtual void out(std::string_view line) = 0;
  virtual void err(std::string_view line) = 0;
};

// The process's standard output and standard error.
std::shared_ptr<RecorderConsole> standard_console();

// Keeps every line, for tests.
class RecordingConsole final : public RecorderConsole {
 public:
  void out(std::string_view line) override;
  void err(std::string_view line) override;

  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

}  // namespace hesk::recorder
