#include "platform/accessibility/fake/field_timeline.h"

#include <utility>

namespace hesk::platform {
namespace {

class TimelineElement final : public AccessibleElement {
 public:
  explicit TimelineElement(std::shared_ptr<FieldTimeline> timeline) : timeline_(std::move(timeline)) {}
  std::optional<std::uint32_t> process_id() override { return timeline_->foreground_now(); }
  std::optional<bool> is_password() override { return false; }
  std::optional<std::string> name() override { return std::string(); }
  std::optional<std::int32_t> control_type() override { return kControlTypeEdit; }
  std::optional<std::string> value() override { return timeline_->read_value(); }
  std::shared_ptr<AccessibleText> text() override { return nullptr; }

 private:
  std::shared_ptr<FieldTimeline> timeline_;
};

class TimelineClient final : public AutomationClient {
 public:
  explicit TimelineClient(std::shared_ptr<FieldTimeline> timeline) : timeline_(std::move(timeline)) {}
  std::shared_ptr<AccessibleElement> focused_element() override { return std::make_shared<TimelineElement>(timeline_); }
  std::unique_ptr<AccessibleTreeWalker> tree_walker() override { return nullptr; }

 private:
  std::shared_ptr<FieldTimeline> timeline_;
};

}  // namespace

FieldTimeline::FieldTimeline(std::shared_ptr<support::Clock> clock)
    : clock_(std::move(clock)), origin_(clock_->now()) {}

template <class T>
T FieldTimeline::at_or_before(const std::map<support::Duration, T>& steps, support::Duration at, T fallback) {
  auto it = steps.upper_bound(at);
  if (it == steps.begin()) return fallback;
  return std::prev(it)->second;
}

FieldTimeline& FieldTimeline::value_from(support::Duration at, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  values_[at] = std::move(value);
  return *this;
}

FieldTimeline& FieldTimeline::foreground_from(support::Duration at, std::optional<std::uint32_t> pid) {
  std::lock_guard lock(mutex_);
  foregrounds_[at] = pid;
  return *this;
}

FieldTimeline& FieldTimeline::value_reads_from(support::Duration at, ReadScript script) {
  std::lock_guard lock(mutex_);
  value_scripts_[at] = script;
  return *this;
}

FieldTimeline& FieldTimeline::foreground_reads_from(support::Duration at, ReadScript script) {
  std::lock_guard lock(mutex_);
  foreground_scripts_[at] = script;
  return *this;
}

support::Duration FieldTimeline::elapsed() const { return clock_->now() - origin_; }

std::optional<std::string> FieldTimeline::value_now() const {
  std::lock_guard lock(mutex_);
  return at_or_before<std::optional<std::string>>(values_, elapsed(), std::nullopt);
}

std::optional<std::uint32_t> FieldTimeline::foreground_now() const {
  std::lock_guard lock(mutex_);
  return at_or_before<std::optional<std::uint32_t>>(foregrounds_, elapsed(), std::nullopt);
}

FieldTimeline::ReadScript FieldTimeline::value_script_now() const {
  std::lock_guard lock(mutex_);
  return at_or_before<ReadScript>(value_scripts_, elapsed(), ReadScript{});
}

FieldTimeline::ReadScript FieldTimeline::foreground_script_now() const {
  std::lock_guard lock(mutex_);
  return at_or_before<ReadScript>(foreground_scripts_, elapsed(), ReadScript{});
}

std::optional<std::string> FieldTimeline::read_value() {
  const ReadScript script = value_script_now();
  {
    std::lock_guard lock(mutex_);
    reads_.push_back(Read{ReadKind::Value, elapsed()});
  }
  if (script.cost > support::Duration::zero()) clock_->sleep_for(script.cost);
  if (script.fails) return std::nullopt;
  return value_now();
}

std::optional<std::uint32_t> FieldTimeline::read_foreground() {
  const ReadScript script = foreground_script_now();
  {
    std::lock_guard lock(mutex_);
    reads_.push_back(Read{ReadKind::Foreground, elapsed()});
  }
  if (script.cost > support::Duration::zero()) clock_->sleep_for(script.cost);
  if (script.fails) return std::nullopt;
  return foreground_now();
}

std::vector<FieldTimeline::Read> FieldTimeline::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::unique_ptr<AutomationClient> FieldTimeline::connect() {
  return std::make_unique<TimelineClient>(shared_from_this());
}

}  // namespace hesk::platform
