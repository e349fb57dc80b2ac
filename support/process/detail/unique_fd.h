#pragma once
// An owned file descriptor, closed once on destruction.

#include <expected>
#include <string>
#include <utility>

namespace support::process::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// "<description> (os error N)": the form every OS failure of this library is reported in.
std::string os_error_text(int error_number);

// Moves `fd` to a number of at least 3 (keeping close-on-exec), so that wiring it onto a child's
// standard stream never meets the case where source and target are the same number.
// Returns the old fd when it is already high enough; the errno when no number is free.
std::expected<UniqueFd, int> lift_above_stdio(UniqueFd fd);

}  // namespace support::process::detail
