#pragma once
// Reading other applications through the desktop's accessibility service: the focused element,
// its value and text, a walk through its descendants, and selecting text in it. Close to both Windows UI
// Automation and AT-SPI2: an element answers a few properties, may offer a value and a text
// interface, and has children in a fixed order.
//
// Every call may be slow (the answer comes from the target application) and any of them may
// fail; a failure is an empty answer, never an exception. A client is used from one thread only,
// the one that connected it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hesk::platform {

// Control type ids, numbered as the Windows standard numbers them; an implementation for another
// system maps its roles onto these (and answers nothing for a role without a match).
inline constexpr std::int32_t kControlTypeFirst = 50000;  // Button
inline constexpr std::int32_t kControlTypeEdit = 50004;
inline constexpr std::int32_t kControlTypeDocument = 50030;
inline constexpr std::int32_t kControlTypeWindow = 50032;
inline constexpr std::int32_t kControlTypePane = 50033;
inline constexpr std::int32_t kControlTypeLast = 50040;  // AppBar

// A stretch of an element's text.
class AccessibleTextRange {
 public:
  virtual ~AccessibleTextRange() = default;
  // The whole text of the range.
  virtual std::optional<std::string> text() = 0;
  // The first occurrence of `needle` inside this range, searching forward and case-sensitively.
  virtual std::shared_ptr<AccessibleTextRange> find_text(std::string_view needle) = 0;
  // Makes this range the element's selection.
  virtual bool select() = 0;
};

// The text interface of an element.
class AccessibleText {
 public:
  virtual ~AccessibleText() = default;
  virtual std::shared_ptr<AccessibleTextRange> document_range() = 0;
  // The selected ranges in document order; nothing on error.
  virtual std::optional<std::vector<std::shared_ptr<AccessibleTextRange>>> selection() = 0;
};

class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  virtual std::optional<std::uint32_t> process_id() = 0;
  virtual std::optional<bool> is_password() = 0;
  virtual std::optional<std::string> name() = 0;
  virtual std::optional<std::int32_t> control_type() = 0;
  // The value interface's current value; nothing when the element has none or on error.
  virtual std::optional<std::string> value() = 0;
  // Null when the element has no text interface.
  virtual std::shared_ptr<AccessibleText> text() = 0;
};

// Steps through the tree in its own order (raw view, nothing filtered), one element per call, so
// that a search pays only for the elements it looks at: each step is a call into the target.
class AccessibleTreeWalker {
 public:
  virtual ~AccessibleTreeWalker() = default;
  // Null when the element has no children or on error.
  virtual std::shared_ptr<AccessibleElement> first_child(AccessibleElement& parent) = 0;
  // Null after the last child or on error.
  virtual std::shared_ptr<AccessibleElement> next_sibling(AccessibleElement& element) = 0;
};

// A connection to the accessibility service, made and used on one thread.
class AutomationClient {
 public:
  virtual ~AutomationClient() = default;
  // Null when nothing has the focus or on error.
  virtual std::shared_ptr<AccessibleElement> focused_element() = 0;
  // Null when no walker can be made.
  virtual std::unique_ptr<AccessibleTreeWalker> tree_walker() = 0;
  // The element of the window in front (the active top-level window), the root for a search of
  // what that window shows. Null when no window is in front, on error, or from a client that
  // cannot tell.
  virtual std::shared_ptr<AccessibleElement> foreground_window() { return nullptr; }
};

class AccessibilityBackend {
 public:
  virtual ~AccessibilityBackend() = default;
  // Called on the thread that will use the client; null when the service cannot be reached.
  virtual std::unique_ptr<AutomationClient> connect() = 0;
  // Whether the service answers now, asked afresh (bounded); any thread.
  virtual bool reachable() { return true; }
  // The process owning the foreground window; nothing when there is none. Any thread.
  virtual std::optional<std::uint32_t> foreground_process_id() = 0;
  // Wakes the accessibility support of the application `pid`, which some applications (web
  // browsers above all) build only once an assistive technology asks for it, so that the reads
  // that follow find a tree. Bounded and best effort; any thread.
  virtual void nudge_accessibility(std::uint32_t pid) { (void)pid; }
  // Says that an assistive technology runs, so that applications started from now on join the
  // accessibility service; the program does it at start. Bounded and best effort; any thread.
  virtual void announce_assistive_technology() {}
  // Takes back what announce_assistive_technology (or a nudge) turned on, at the program's exit,
  // so that the user's own setting is as it was; what was already on stays on.
  virtual void withdraw_assistive_technology() {}
};

}  // namespace hesk::platform
