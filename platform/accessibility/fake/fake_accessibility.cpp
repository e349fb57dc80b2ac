/*
 * An accessibility service held in memory, whose elements, focus and failures are set by the
 * program using it. FakeAccessibility hands out clients, a client gives the focused element and a
 * walker, and an element gives text objects whose ranges read and select in that element. Calls
 * through the element interface and walker steps are counted and can cost time on the supplied
 * clock. Each element guards its state with its own mutex, and the service has another. Clients
 * and walkers hold a plain reference to the service, which must outlive them.
 */
#include "platform/accessibility/fake/fake_accessibility.h"

namespace hesk::platform {

namespace {

// A range over the owner's text, by byte offsets; it reads the owner's current text each time.
class FakeTextRange final : public AccessibleTextRange {
 public:
  FakeTextRange(std::shared_ptr<FakeElement> owner, std::size_t start, std::optional<std::size_t> length)
      : owner_(std::move(owner)), start_(start), length_(length) {}

  std::optional<std::string> text() override {
    auto all = owner_->text_content();
    // A start past the end would make substr throw, which can happen once the text has been
    // replaced by a shorter one. A start exactly at the end gives an empty text.
    if (!all || start_ > all->size()) return std::nullopt;
    return all->substr(start_, length_.value_or(std::string::npos));
  }

  std::shared_ptr<AccessibleTextRange> find_text(std::string_view needle) override {
    auto mine = text();
    // An empty needle is refused, because find would report a match at 0.
    if (!mine || needle.empty()) return nullptr;
    auto at = mine->find(needle);
    if (at == std::string::npos) return nullptr;
    // The match is relative to this range, so its start is added: a match at 2 in a range starting
    // at 4 gives a range starting at 6.
    return std::make_shared<FakeTextRange>(owner_, start_ + at, needle.size());
  }

  bool select() override {
    auto mine = text();
    if (!mine) return false;
    // The length comes from the current text, which settles an open-ended range: the whole of
    // "hello" is selected as start 0, length 5.
    return owner_->select_range(start_, mine->size());
  }

 private:
  std::shared_ptr<FakeElement> owner_;
  std::size_t start_;
  std::optional<std::size_t> length_;  // nothing: to the end of the text
};

class FakeText final : public AccessibleText {
 public:
  explicit FakeText(std::shared_ptr<FakeElement> owner) : owner_(std::move(owner)) {}

  std::shared_ptr<AccessibleTextRange> document_range() override {
    return std::make_shared<FakeTextRange>(owner_, 0, std::nullopt);
  }

  // With nothing selected this gives an empty list, not the missing answer that stands for an
  // error.
  std::optional<std::vector<std::shared_ptr<AccessibleTextRange>>> selection() override {
    std::vector<std::shared_ptr<AccessibleTextRange>> out;
    for (const auto& [start, length] : owner_->selection_ranges()) {
      out.push_back(std::make_shared<FakeTextRange>(owner_, start, length));
    }
    return out;
  }

 private:
  std::shared_ptr<FakeElement> owner_;
};

}  // namespace

FakeElement::FakeElement(std::shared_ptr<support::Clock> clock) : clock_(std::move(clock)) {}

// Counts a call and lets its cost pass. The cost is copied under the lock and slept without it, so
// other threads can still use the element meanwhile. Callers run this before taking mutex_, which
// cannot be locked twice by one thread.
void FakeElement::spend() {
  ++calls_;
  support::Duration cost;
  {
    std::lock_guard lock(mutex_);
    cost = cost_;
  }
  if (cost > support::Duration::zero()) clock_->sleep_for(cost);
}

// The property is read after the cost has passed, so a change made during the wait is seen. The
// other properties work the same way.
std::optional<std::uint32_t> FakeElement::process_id() {
  spend();
  std::lock_guard lock(mutex_);
  return pid_;
}

std::optional<bool> FakeElement::is_password() {
  spend();
  std::lock_guard lock(mutex_);
  return password_;
}

std::optional<std::string> FakeElement::name() {
  spend();
  std::lock_guard lock(mutex_);
  return name_;
}

std::optional<std::int32_t> FakeElement::control_type() {
  spend();
  std::lock_guard lock(mutex_);
  return control_type_;
}

std::optional<std::string> FakeElement::value() {
  spend();
  ++value_reads_;
  std::lock_guard lock(mutex_);
  return value_;
}

std::shared_ptr<AccessibleText> FakeElement::text() {
  spend();
  // Reads are counted even when the element turns out to have no text interface.
  ++text_reads_;
  {
    std::lock_guard lock(mutex_);
    if (!text_) return nullptr;
  }
  // The text object shares ownership of the element, so the element must itself be held by a
  // shared_ptr, as FakeAccessibility::element() makes it.
  return std::make_shared<FakeText>(shared_from_this());
}

std::shared_ptr<FakeElement> FakeElement::walk_first_child() {
  spend();
  std::lock_guard lock(mutex_);
  // The failure switch hides the whole subtree from a walk that enters here; stepping between
  // siblings does not look at it.
  if (fail_children_ || children_.empty()) return nullptr;
  return children_.front();
}

// Finds the sibling through the parent's list. The element's own lock is released before the
// parent's is taken, so two locks are never held together and cannot deadlock with add_child,
// which goes from parent to child.
std::shared_ptr<FakeElement> FakeElement::walk_next_sibling() {
  spend();
  std::shared_ptr<FakeElement> parent;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    parent = parent_.lock();
    index = index_in_parent_;
  }
  if (!parent) return nullptr;
  std::lock_guard lock(parent->mutex_);
  // With three children, the one at index 2 has no next sibling, since 2 + 1 reaches the size.
  if (index + 1 >= parent->children_.size()) return nullptr;
  return parent->children_[index + 1];
}

// The setters return the element so that calls can be chained. For a property, an empty optional
// plays the part of a call that got no answer.
FakeElement& FakeElement::set_process_id(std::optional<std::uint32_t> pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
  return *this;
}
FakeElement& FakeElement::set_password(std::optional<bool> password) {
  std::lock_guard lock(mutex_);
  password_ = password;
  return *this;
}
FakeElement& FakeElement::set_name(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
  return *this;
}
FakeElement& FakeElement::set_control_type(std::optional<std::int32_t> id) {
  std::lock_guard lock(mutex_);
  control_type_ = id;
  return *this;
}
FakeElement& FakeElement::set_value(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
  return *this;
}
// Nothing here removes the text interface, so text() returns null; an empty string keeps the
// interface with an empty document.
FakeElement& FakeElement::set_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  return *this;
}
// Each pair is a byte offset and a length. They are not checked against the text here; a range
// applies the text's bounds when it is read.
FakeElement& FakeElement::set_selection(std::vector<std::pair<std::size_t, std::size_t>> ranges) {
  std::lock_guard lock(mutex_);
  selection_ = std::move(ranges);
  return *this;
}
FakeElement& FakeElement::fail_select(bool fail) {
  std::lock_guard lock(mutex_);
  fail_select_ = fail;
  return *this;
}
FakeElement& FakeElement::fail_children(bool fail) {
  std::lock_guard lock(mutex_);
  fail_children_ = fail;
  return *this;
}
FakeElement& FakeElement::set_call_cost(support::Duration cost) {
  std::lock_guard lock(mutex_);
  cost_ = cost;
  return *this;
}
// Appends `child`, which must not be null. The parent owns its children while a child points back
// weakly, so the two do not keep each other alive. This element must already be held by a
// shared_ptr, or the back pointer stays empty and the child finds no siblings.
FakeElement& FakeElement::add_child(std::shared_ptr<FakeElement> child) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = children_.size();
    children_.push_back(child);
  }
  std::lock_guard lock(child->mutex_);
  child->parent_ = weak_from_this();
  // The index stays right because children are only ever appended here.
  child->index_in_parent_ = index;
  return *this;
}

// The ranges come through this and text_content() instead of the interface calls, so their work is
// neither counted nor charged.
std::vector<std::pair<std::size_t, std::size_t>> FakeElement::selection_ranges() const {
  std::lock_guard lock(mutex_);
  return selection_;
}

std::optional<std::string> FakeElement::text_content() const {
  std::lock_guard lock(mutex_);
  return text_;
}

// A successful selection replaces all earlier ranges with one; a failed one leaves them as they
// were.
bool FakeElement::select_range(std::size_t start, std::size_t length) {
  std::lock_guard lock(mutex_);
  if (fail_select_) return false;
  selection_ = {{start, length}};
  return true;
}

// A step is counted even when it leads nowhere, and its cost falls on the element it starts from.
// An element of another implementation fails the cast and gives null.
class FakeAccessibility::Walker final : public AccessibleTreeWalker {
 public:
  explicit Walker(FakeAccessibility& owner) : owner_(owner) {}
  std::shared_ptr<AccessibleElement> first_child(AccessibleElement& parent) override {
    ++owner_.walk_steps_;
    auto* fake = dynamic_cast<FakeElement*>(&parent);
    return fake ? fake->walk_first_child() : nullptr;
  }
  std::shared_ptr<AccessibleElement> next_sibling(AccessibleElement& element) override {
    ++owner_.walk_steps_;
    auto* fake = dynamic_cast<FakeElement*>(&element);
    return fake ? fake->walk_next_sibling() : nullptr;
  }

 private:
  FakeAccessibility& owner_;
};

class FakeAccessibility::Client final : public AutomationClient {
 public:
  explicit Client(FakeAccessibility& owner) : owner_(owner) {}
  std::shared_ptr<AccessibleElement> focused_element() override {
    ++owner_.focus_queries_;
    // focused() takes the service's mutex itself, so it must not be held here.
    return owner_.focused();
  }
  std::unique_ptr<AccessibleTreeWalker> tree_walker() override {
    std::lock_guard lock(owner_.mutex_);
    if (owner_.fail_tree_walker_) return nullptr;
    return std::make_unique<Walker>(owner_);
  }
  std::shared_ptr<AccessibleElement> foreground_window() override {
    std::lock_guard lock(owner_.mutex_);
    return owner_.foreground_window_;
  }

 private:
  FakeAccessibility& owner_;
};

FakeAccessibility::FakeAccessibility(std::shared_ptr<support::Clock> clock) : clock_(std::move(clock)) {}

// Refused attempts are counted too. The switch affects later connections; a client already handed
// out keeps working.
std::unique_ptr<AutomationClient> FakeAccessibility::connect() {
  ++connects_;
  std::lock_guard lock(mutex_);
  if (fail_connect_) return nullptr;
  return std::make_unique<Client>(*this);
}

std::optional<std::uint32_t> FakeAccessibility::foreground_process_id() {
  std::lock_guard lock(mutex_);
  return foreground_pid_;
}

// Keeps each pid in order of arrival, repeats included.
void FakeAccessibility::nudge_accessibility(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  nudges_.push_back(pid);
}

std::vector<std::uint32_t> FakeAccessibility::nudges() const {
  std::lock_guard lock(mutex_);
  return nudges_;
}

// The element shares the service's clock but stays out of reach until it is focused, added to a
// parent or set as the foreground window.
std::shared_ptr<FakeElement> FakeAccessibility::element() { return std::make_shared<FakeElement>(clock_); }

// A null element means that nothing has the focus.
void FakeAccessibility::focus(std::shared_ptr<FakeElement> element) {
  std::lock_guard lock(mutex_);
  focused_ = std::move(element);
}

void FakeAccessibility::set_foreground_process_id(std::optional<std::uint32_t> pid) {
  std::lock_guard lock(mutex_);
  foreground_pid_ = pid;
}

// Independent of the foreground process id, which is set separately.
void FakeAccessibility::set_foreground_window(std::shared_ptr<FakeElement> window) {
  std::lock_guard lock(mutex_);
  foreground_window_ = std::move(window);
}

void FakeAccessibility::fail_connect(bool fail) {
  std::lock_guard lock(mutex_);
  fail_connect_ = fail;
}

void FakeAccessibility::fail_tree_walker(bool fail) {
  std::lock_guard lock(mutex_);
  fail_tree_walker_ = fail;
}

// The returned pointer keeps the element alive for its reader even if the focus moves on
// meanwhile.
std::shared_ptr<FakeElement> FakeAccessibility::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

}  // namespace hesk::platform
