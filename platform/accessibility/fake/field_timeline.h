#pragma once
// A focused field and a foreground process that change over time, for tests of code that
// watches a field. Both are scripted as steps on the clock ("from 3 s on the field holds X"), and
// so are the reads themselves: from a point on, each read takes a set time on the clock (a long
// one stands for a hang) or fails. Every read is recorded with the time it was asked.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility.h"
#include "support/time/clock.h"

namespace hesk::platform {

class FieldTimeline final : public AccessibilityBackend, public std::enable_shared_from_this<FieldTimeline> {
 public:
  // How reads behave.
  struct ReadScript {
    support::Duration cost{};  // each read sleeps this long on the clock first
    bool fails = false;        // and then gives nothing
  };
  enum class ReadKind { Value, Foreground };
  struct Read {
    ReadKind kind;
    support::Duration at;  // since the timeline's start
  };

  // Times are counted from now on `clock`. The field starts unreadable, with no foreground
  // process, and reads cost nothing.
  explicit FieldTimeline(std::shared_ptr<support::Clock> clock);

  // From `at` on, the focused field holds `value` (nothing: it has no readable value).
  FieldTimeline& value_from(support::Duration at, std::optional<std::string> value);
  // From `at` on, the foreground window belongs to `pid` (nothing: there is none); the focused
  // field belongs to the same process.
  FieldTimeline& foreground_from(support::Duration at, std::optional<std::uint32_t> pid);
  FieldTimeline& value_reads_from(support::Duration at, ReadScript script);
  FieldTimeline& foreground_reads_from(support::Duration at, ReadScript script);

  // What the script says for now, without reading.
  std::optional<std::string> value_now() const;
  std::optional<std::uint32_t> foreground_now() const;
  ReadScript value_script_now() const;
  ReadScript foreground_script_now() const;

  // One read each, as the backend's callers see them: recorded, then the scripted cost, then the
  // answer of the moment the read ends (nothing when it fails).
  std::optional<std::string> read_value();
  std::optional<std::uint32_t> read_foreground();

  std::vector<Read> reads() const;
  support::Duration elapsed() const;

  // AccessibilityBackend: the focused element answers read_value() and the foreground process.
  std::unique_ptr<AutomationClient> connect() override;
  std::optional<std::uint32_t> foreground_process_id() override { return read_foreground(); }

 private:
  template <class T>
  static T at_or_before(const std::map<support::Duration, T>& steps, support::Duration at, T fallback);

  std::shared_ptr<support::Clock> clock_;
  support::SteadyTime origin_;
  mutable std::mutex mutex_;
  std::map<support::Duration, std::optional<std::string>> values_;
  std::map<support::Duration, std::optional<std::uint32_t>> foregrounds_;
  std::map<support::Duration, ReadScript> value_scripts_;
  std::map<support::Duration, ReadScript> foreground_scripts_;
  std::vector<Read> reads_;
};

}  // namespace hesk::platform
