#pragma once
// How a child process ended: a normal exit with a code, or death by a signal.

#include <cstdint>
#include <optional>
#include <string>

namespace support::process {

class ExitStatus {
 public:
  static ExitStatus exited(std::int32_t code) { return ExitStatus(code, 0, false); }
  static ExitStatus signaled(int signal, bool core_dumped = false) { return ExitStatus(0, signal, core_dumped); }

  // The exit code of a normal exit; none when a signal ended the process.
  std::optional<std::int32_t> code() const;
  // The signal that ended the process; none for a normal exit.
  std::optional<int> signal() const;
  bool core_dumped() const { return core_dumped_; }
  // A normal exit with code 0.
  bool success() const { return signal_ == 0 && code_ == 0; }

  // "exit code: 3" for a normal exit (see format_exit_code); "signal: 9 (SIGKILL)" for a
  // signal, with " (core dumped)" appended when the kernel wrote a core; "signal: N" when the
  // signal has no name (real-time signals).
  std::string display() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(std::int32_t code, int signal, bool core_dumped)
      : code_(code), signal_(signal), core_dumped_(core_dumped) {}

  std::int32_t code_;
  int signal_;  // 0 for a normal exit
  bool core_dumped_;
};

// "exit code: N": decimal, or "0x" and eight lower-case hexadecimal digits when the code's top
// bit is set ("exit code: 0xc0000005"). Codes of other programs' logs are printed the same way.
std::string format_exit_code(std::int32_t code);

// "SIGKILL" for 9; empty when the signal has no short name.
std::string signal_name(int signal);

}  // namespace support::process
