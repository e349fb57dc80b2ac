#pragma once
// The watcher's reads over a field timeline, made on the watcher's own thread, so a test that
// moves the clock only while the watcher waits sees every step at an exact time. The read limits
// are kept as the program's reads keep them: a read slower than its limit waits out the limit
// and gives nothing. Every read is recorded with its label and time.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/vocabulary/edit_watch_reads.h"
#include "paster/uia_worker.h"
#include "platform/accessibility/fake/field_timeline.h"

namespace hesk::vocabulary::testing {

class TimelineWatchReads final : public EditWatchReads {
 public:
  struct Labelled {
    std::string label;
    support::Duration at;
    friend bool operator==(const Labelled&, const Labelled&) = default;
  };

  TimelineWatchReads(std::shared_ptr<platform::FieldTimeline> timeline, std::shared_ptr<support::Clock> clock)
      : timeline_(std::move(timeline)), clock_(std::move(clock)) {}

  ForegroundRead foreground_pid(std::string_view label) override {
    note(label);
    const platform::FieldTimeline::ReadScript script = timeline_->foreground_script_now();
    if (script.cost > kBlockingAxLimit) {
      clock_->sleep_for(kBlockingAxLimit);
      return ForegroundRead{};
    }
    auto pid = timeline_->read_foreground();
    if (script.fails) return ForegroundRead{};
    if (pid == 0u) pid.reset();
    return ForegroundRead{true, pid};
  }

  std::optional<std::string> focused_value(bool fast, std::optional<std::uint32_t> pid,
                                           std::string_view label) override {
    note(label);
    const support::Duration limit = fast ? paster::kFastReadLimit : paster::kThoroughReadLimit;
    if (timeline_->value_script_now().cost > limit) {
      clock_->sleep_for(limit);
      return std::nullopt;
    }
    auto value = timeline_->read_value();
    if (pid && timeline_->foreground_now() != pid) return std::nullopt;
    return value;
  }

  std::vector<Labelled> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // The times of the reads with this label.
  std::vector<support::Duration> times_of(std::string_view label) const {
    std::lock_guard lock(mutex_);
    std::vector<support::Duration> out;
    for (const auto& read : reads_) {
      if (read.label == label) out.push_back(read.at);
    }
    return out;
  }

 private:
  void note(std::string_view label) {
    std::lock_guard lock(mutex_);
    reads_.push_back(Labelled{std::string(label), timeline_->elapsed()});
  }

  std::shared_ptr<platform::FieldTimeline> timeline_;
  std::shared_ptr<support::Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<Labelled> reads_;
};

// The focused field through a FocusedValueReader, answered on the caller's thread with the same
// limit rule; for tests of the program's own blocking reads without the accessibility worker.
class TimelineFieldReader final : public paster::FocusedValueReader {
 public:
  TimelineFieldReader(std::shared_ptr<platform::FieldTimeline> timeline, std::shared_ptr<support::Clock> clock)
      : timeline_(std::move(timeline)), clock_(std::move(clock)) {}
  std::optional<std::string> uia_read_focused(bool, std::optional<std::uint32_t>,
                                              std::chrono::milliseconds limit) override {
    if (timeline_->value_script_now().cost > limit) {
      clock_->sleep_for(limit);
      return std::nullopt;
    }
    return timeline_->read_value();
  }

 private:
  std::shared_ptr<platform::FieldTimeline> timeline_;
  std::shared_ptr<support::Clock> clock_;
};

}  // namespace hesk::vocabulary::testing
