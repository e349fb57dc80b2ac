#pragma once
// A scriptable accessibility tree for tests. Elements are built by hand; any element can be made
// slow (each of its calls sleeps on the test clock) or made to fail single calls; counters tell
// whether the code under test touched an element at all. A walker step counts as a call on the
// element it starts from.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility/accessibility.h"
#include "support/time/clock.h"

namespace hesk::platform {

class FakeElement final : public AccessibleElement, public std::enable_shared_from_this<FakeElement> {
 public:
  explicit FakeElement(std::shared_ptr<support::Clock> clock);

  std::optional<std::uint32_t> process_id() override;
  std::optional<bool> is_password() override;
  std::optional<std::string> name() override;
  std::optional<std::int32_t> control_type() override;
  std::optional<std::string> value() override;
  std::shared_ptr<AccessibleText> text() override;

  // Scripting; each returns the element so set-up reads as one expression.
  FakeElement& set_process_id(std::optional<std::uint32_t> pid);
  FakeElement& set_password(std::optional<bool> password);  // nothing: reading it fails
  FakeElement& set_name(std::optional<std::string> name);
  FakeElement& set_control_type(std::optional<std::int32_t> id);
  FakeElement& set_value(std::optional<std::string> value);  // nothing: no value interface
  FakeElement& set_text(std::optional<std::string> text);    // nothing: no text interface
  // Selected ranges as (byte offset, byte length) into the text.
  FakeElement& set_selection(std::vector<std::pair<std::size_t, std::size_t>> ranges);
  FakeElement& fail_select(bool fail);
  // The walker finds no children under this element, as when asking for them fails.
  FakeElement& fail_children(bool fail);
  FakeElement& set_call_cost(support::Duration cost);  // every call sleeps this long on the clock
  FakeElement& add_child(std::shared_ptr<FakeElement> child);

  std::vector<std::pair<std::size_t, std::size_t>> selection_ranges() const;
  std::size_t value_reads() const { return value_reads_.load(); }
  std::size_t text_reads() const { return text_reads_.load(); }
  std::size_t calls() const { return calls_.load(); }

  // Used by the fake's text ranges.
  std::optional<std::string> text_content() const;
  bool select_range(std::size_t start, std::size_t length);
  // Used by the fake's walker; each is one call on this element.
  std::shared_ptr<FakeElement> walk_first_child();
  std::shared_ptr<FakeElement> walk_next_sibling();

 private:
  void spend();

  std::shared_ptr<support::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> pid_ = 1;
  std::optional<bool> password_ = false;
  std::optional<std::string> name_ = std::string();
  std::optional<std::int32_t> control_type_ = kControlTypePane;
  std::optional<std::string> value_;
  std::optional<std::string> text_;
  std::vector<std::pair<std::size_t, std::size_t>> selection_;
  bool fail_select_ = false;
  bool fail_children_ = false;
  support::Duration cost_{};
  std::vector<std::shared_ptr<FakeElement>> children_;
  std::weak_ptr<FakeElement> parent_;
  std::size_t index_in_parent_ = 0;
  std::atomic<std::size_t> value_reads_{0};
  std::atomic<std::size_t> text_reads_{0};
  std::atomic<std::size_t> calls_{0};
};

class FakeAccessibility final : public AccessibilityBackend {
 public:
  explicit FakeAccessibility(std::shared_ptr<support::Clock> clock);

  std::unique_ptr<AutomationClient> connect() override;
  std::optional<std::uint32_t> foreground_process_id() override;
  void nudge_accessibility(std::uint32_t pid) override;

  // Every pid nudged, in order.
  std::vector<std::uint32_t> nudges() const;

  // A new element on this fake's clock (not yet focused or attached anywhere).
  std::shared_ptr<FakeElement> element();
  void focus(std::shared_ptr<FakeElement> element);  // null: nothing has the focus
  void set_foreground_process_id(std::optional<std::uint32_t> pid);
  // The root of the window in front, with the tree built under it; null: no window in front.
  void set_foreground_window(std::shared_ptr<FakeElement> window);
  void fail_connect(bool fail);
  void fail_tree_walker(bool fail);

  std::size_t connects() const { return connects_.load(); }
  std::size_t focus_queries() const { return focus_queries_.load(); }
  // Steps of every walker: first-child and next-sibling calls.
  std::size_t walk_steps() const { return walk_steps_.load(); }

 private:
  class Client;
  class Walker;
  std::shared_ptr<FakeElement> focused() const;

  std::shared_ptr<support::Clock> clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<FakeElement> focused_;
  std::optional<std::uint32_t> foreground_pid_;
  std::shared_ptr<FakeElement> foreground_window_;
  std::vector<std::uint32_t> nudges_;
  bool fail_connect_ = false;
  bool fail_tree_walker_ = false;
  std::atomic<std::size_t> connects_{0};
  std::atomic<std::size_t> focus_queries_{0};
  std::atomic<std::size_t> walk_steps_{0};
};

}  // namespace hesk::platform
