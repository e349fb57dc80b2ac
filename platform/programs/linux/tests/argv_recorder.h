#pragma once
// For tests of programs started for real: a small shell script, installed under a name in a
// folder, that writes its arguments into a FIFO, and the reading of that FIFO with a bound.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace hesk::platform::testing {

// Only reached when the program was never started: a failure guard, not a wait the test needs.
inline constexpr std::chrono::seconds kStartBound{20};

class ArgvRecorder {
 public:
  // Writes the script `folder`/`name` and the FIFO beside it; ok() tells whether both are there.
  ArgvRecorder(const std::filesystem::path& folder, const std::string& name) {
    fifo_ = folder / (name + ".argv");
    if (::mkfifo(fifo_.c_str(), 0600) != 0) return;
    const std::filesystem::path script = folder / name;
    {
      std::ofstream out(script);
      out << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << fifo_.string() << "'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ArgvRecorder(const ArgvRecorder&) = delete;
  ArgvRecorder& operator=(const ArgvRecorder&) = delete;
  ~ArgvRecorder() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }

  // "<count>|<arg>|<arg>|..." as the script wrote it once it ended its write; empty when nothing
  // came within kStartBound.
  std::string read() {
    std::string seen;
    const auto give_up = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 && !seen.empty()) break;
    }
    return seen;
  }

 private:
  std::filesystem::path fifo_;
  int fd_ = -1;
};

}  // namespace hesk::platform::testing
