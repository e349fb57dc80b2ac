#pragma once
// The clipboard on X11: the CLIPBOARD selection. Another program's offer is read by asking its
// owner to convert it to each target; our own offer is served by a thread that answers every
// request while we own the selection. Targets become format ids: the UTF-8 text targets are the
// text format (13, carried as UTF-16LE bytes ending in one NUL unit like everywhere else), every
// other target gets an id of its own, stable for the life of the object.
//
// X has no clipboard lock, so open() cannot be refused the way a locked clipboard refuses; it asks
// the owner what it offers instead, and an owner that does not answer in time (busy, hung, gone)
// makes it fail. Every wait for an owner ends at a deadline on the clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clipboard/clipboard.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::platform::x11 {

class X11Clipboard final : public Clipboard {
 public:
  // An owner answers within milliseconds; a quarter second is far beyond that and still short
  // against the paste's own retries.
  static constexpr std::chrono::milliseconds kOwnerAnswerLimit{250};

  // `display` is the DISPLAY value. Fails when the display cannot be opened.
  static support::Result<std::unique_ptr<X11Clipboard>> connect(const std::string& display,
                                                                std::shared_ptr<support::Clock> clock);
  ~X11Clipboard() override;

  support::Result<void> open() override;
  void close() override;
  support::Result<void> empty() override;
  std::vector<std::uint32_t> formats() override;
  std::optional<std::vector<std::uint8_t>> get(std::uint32_t format) override;
  std::optional<ClipboardSetError> set(std::uint32_t format, std::span<const std::uint8_t> bytes) override;

  // The target a format id stands for, and the id of a target (given one when first seen).
  std::optional<std::string> target_of_format(std::uint32_t format) const;
  std::uint32_t format_of_target(const std::string& target);

  struct Worker;

 private:
  X11Clipboard(std::shared_ptr<Worker> worker, std::shared_ptr<support::Clock> clock);

  std::shared_ptr<Worker> worker_;
  std::shared_ptr<support::Clock> clock_;
  bool open_ = false;
  std::vector<std::uint32_t> formats_;        // as the owner listed them at open()
  std::vector<std::string> offered_targets_;  // likewise, by name
};

}  // namespace hesk::platform::x11
