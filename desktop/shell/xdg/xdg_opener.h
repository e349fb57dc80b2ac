#pragma once
// The Linux URI opener: hands a link or folder to the desktop's opener program (xdg-open) as one
// argument, with no shell in between, and watches it only briefly: an opener that ends at once
// with a failure (xdg-open's code 3: no program to open it with) is reported, one that runs on or
// hands over is not waited for. Windows settings pages ("ms-settings:...") have no counterpart
// here and open nothing.

#include <memory>
#include <string>

#include "platform/uri/uri_opener.h"
#include "support/time/clock.h"

namespace hesk::shell {

inline constexpr std::string_view kXdgOpenProgram = "xdg-open";
inline constexpr std::string_view kWindowsSettingsScheme = "ms-settings:";

class XdgOpener final : public platform::UriOpener {
 public:
  // `program` is looked up on PATH unless it holds a "/"; tests pass their own.
  explicit XdgOpener(std::string program = std::string(kXdgOpenProgram),
                     std::shared_ptr<support::Clock> clock = support::real_clock());

  // Fails when the program cannot be started, or when it ends with a failure within the watch
  // (platform::kEarlyFailureWindow on the clock).
  support::Result<void> open(std::string_view uri) override;

 private:
  std::string program_;
  std::shared_ptr<support::Clock> clock_;
};

}  // namespace hesk::shell
