#pragma once
// An in-memory clipboard for tests. It can be held by "another program" until a time on the
// clock, refuse emptying or given formats, hold formats that cannot be read, and records every
// call with the clock time, so tests check the order of snapshot, paste and restore.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/clipboard/clipboard.h"
#include "support/time/clock.h"

namespace hesk::platform {

class FakeClipboard final : public Clipboard {
 public:
  struct Call {
    support::SteadyTime at;
    std::string what;  // "open", "open busy", "close", "empty", "formats", "get 13", "set 13"
  };
  using Bytes = std::vector<std::uint8_t>;

  explicit FakeClipboard(std::shared_ptr<support::Clock> clock);

  support::Result<void> open() override;
  void close() override;
  support::Result<void> empty() override;
  std::vector<std::uint32_t> formats() override;
  std::optional<Bytes> get(std::uint32_t format) override;
  std::optional<ClipboardSetError> set(std::uint32_t format, std::span<const std::uint8_t> bytes) override;

  // Scripting. The clipboard starts empty, closed and free.
  void put(std::uint32_t format, Bytes bytes);  // adds or replaces a readable format
  void put_unreadable(std::uint32_t format);    // present, but get() gives nothing
  void busy_until(support::SteadyTime until);   // open() fails before `until`
  void busy_forever();
  void fail_empty(std::string error);
  void refuse_format(std::uint32_t format, ClipboardSetError error);

  // Inspection.
  std::vector<std::pair<std::uint32_t, Bytes>> contents() const;  // readable formats, in order
  std::vector<Call> calls() const;
  bool is_open() const;

 private:
  struct Entry {
    std::uint32_t format;
    std::optional<Bytes> data;
  };
  void record(std::string what);
  Entry* find(std::uint32_t format);

  std::shared_ptr<support::Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<Call> calls_;
  std::optional<support::SteadyTime> busy_until_;
  bool busy_forever_ = false;
  bool open_ = false;
  std::optional<std::string> empty_error_;
  std::vector<std::pair<std::uint32_t, ClipboardSetError>> refused_;
};

}  // namespace hesk::platform
