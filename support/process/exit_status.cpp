/*
 * A nonzero signal_ marks death by a signal and decides which of code() and signal() holds a value
 * and which form display() prints, with the two free functions supplying the text.
 */
#include "support/process/exit_status.h"

#include <string.h>

#include <cstdio>

namespace support::process {

std::optional<std::int32_t> ExitStatus::code() const {
  if (signal_ != 0) return std::nullopt;
  return code_;
}

std::optional<int> ExitStatus::signal() const {
  if (signal_ == 0) return std::nullopt;
  return signal_;
}

std::string ExitStatus::display() const {
  if (signal_ == 0) return format_exit_code(code_);
  std::string text = "signal: " + std::to_string(signal_);
  if (std::string name = signal_name(signal_); !name.empty()) text += " (" + name + ")";
  if (core_dumped_) text += " (core dumped)";
  return text;
}

std::string format_exit_code(std::int32_t code) {
  if (code >= 0) return "exit code: " + std::to_string(code);
  char hex[16];
  // The cast keeps the bit pattern, so -1 prints as 0xffffffff; those ten characters and the
  // terminator fit in `hex`.
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<std::uint32_t>(code));
  return std::string("exit code: ") + hex;
}

std::string signal_name(int signal) {
  // glibc names the classic signals; the real-time ones come back null.
  const char* abbreviation = ::sigabbrev_np(signal);
  if (abbreviation == nullptr || *abbreviation == '\0') return {};
  return std::string("SIG") + abbreviation;
}

}  // namespace support::process
