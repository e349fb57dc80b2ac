#pragma once
// Events of the shell's event loop as a whole, delivered to the run-event handler on the
// event-loop thread.

#include <functional>
#include <optional>

namespace hesk::platform {

class RunEvent {
 public:
  enum class Kind {
    ready,           // once, when the event loop has started
    exit_requested,  // the loop is about to end; may be prevented
    exit,            // the loop is ending; the last event
  };

  static RunEvent ready() { return RunEvent(Kind::ready, std::nullopt); }
  static RunEvent exit_requested(std::optional<int> code) { return RunEvent(Kind::exit_requested, code); }
  static RunEvent exit() { return RunEvent(Kind::exit, std::nullopt); }

  Kind kind() const { return kind_; }
  // exit_requested only: the code the program asked to exit with; none when the request comes
  // from the user (the last window closed).
  std::optional<int> exit_code() const { return code_; }
  // exit_requested only (ignored otherwise): the loop goes on and no exit follows.
  void prevent_exit() {
    if (kind_ == Kind::exit_requested) prevented_ = true;
  }
  bool exit_prevented() const { return prevented_; }

 private:
  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}

  Kind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};

using RunEventHandler = std::function<void(RunEvent&)>;

}  // namespace hesk::platform
