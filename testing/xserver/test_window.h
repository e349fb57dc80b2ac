#pragma once
// A small focusable Xlib window for tests, with its own connection and event thread. It collects
// the text typed into it (as Unicode, from each key press's keysym), pastes the CLIPBOARD's UTF-8
// text on Ctrl+V, and can own the CLIPBOARD itself or read it, as another program would.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/base/result.h"
#include "support/base/spawn_thread.h"

namespace test_xserver {

struct ReceivedKey {
  unsigned long keysym = 0;  // as looked up with the event's modifier state
  unsigned int state = 0;    // the X modifier mask at the press
};

class TestWindow {
 public:
  // Bounds a test waits for something to arrive: failure guards, not pauses.
  static constexpr std::chrono::seconds kGuard{10};

  static support::Result<std::unique_ptr<TestWindow>> open(const std::string& display);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // Gives the window the input focus again.
  void focus();

  // The text typed (and pasted) so far, UTF-8.
  std::string text() const;
  std::vector<ReceivedKey> keys() const;
  void clear();
  // Waits until text() holds `expected` (a prefix match is not enough); false after kGuard.
  bool wait_for_text(const std::string& expected) const;
  // Waits until a press of `keysym` arrived; false after kGuard.
  bool wait_for_key(unsigned long keysym) const;

  // Owns the CLIPBOARD with these targets (name to bytes; TARGETS is answered from the names).
  // `answer` false: requests are taken but never answered, as by a busy or hung program.
  void own_clipboard(std::map<std::string, std::vector<std::uint8_t>> targets, bool answer = true);
  // Whether the window still owns the CLIPBOARD (another client may have taken it).
  bool owns_clipboard() const;
  // Conversion requests the window received while owning.
  int requests_seen() const;
  // Waits until at least `count` requests arrived; false after kGuard.
  bool wait_for_requests(int count) const;
  // Reads the CLIPBOARD in `target` from whoever owns it; none when refused or after kGuard.
  std::optional<std::vector<std::uint8_t>> read_clipboard(const std::string& target);
  // The CLIPBOARD's targets, by name; none when refused or after kGuard.
  std::optional<std::vector<std::string>> clipboard_targets();

  struct State;

 private:
  explicit TestWindow(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  support::ThreadHandle thread_;
};

// The Unicode text a keysym types: Latin-1 and Unicode keysyms, Return and Tab; empty otherwise.
std::string keysym_text(unsigned long keysym);

}  // namespace test_xserver
