#pragma once
// A scriptable key source for tests. A test thread delivers events while the hook runs the source
// on its own thread; each delivery waits for the verdict. The fake also keeps what the focused
// application would have received, which differs from the verdicts when the source is scripted
// not to honour them (as on X11, where only grabbed chords are kept back).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard/key_event_source.h"
#include "support/base/result.h"

namespace hesk::platform::fake {

class FakeModifierProbe final : public ModifierProbe {
 public:
  bool key_down(std::uint32_t virtual_key) const override;
  // Keys outside 0..255 are never down.
  void set_down(std::uint32_t virtual_key, bool down);
  void release_all();
  std::size_t reads() const { return reads_.load(); }

 private:
  std::array<std::atomic<bool>, 256> down_{};
  mutable std::atomic<std::size_t> reads_{0};
};

class FakeKeyEventSource final : public KeyEventSource {
 public:
  // How long a delivery waits for the hook thread's verdict before the test is told it failed.
  static constexpr std::chrono::seconds kVerdictGuard{10};

  FakeKeyEventSource();
  ~FakeKeyEventSource() override;

  // --- script ---
  // install() fails with `text` (empty: the platform gave no reason).
  void fail_install(std::string text);
  void set_honours_verdicts(bool honours);
  // Chords on these keys are refused by grab_chords().
  void refuse_grabs_on(std::vector<std::uint32_t> virtual_keys);
  FakeModifierProbe& probe() { return probe_; }

  // --- driving ---
  // Blocks (real time, at most `bound`) until run() is delivering events.
  bool wait_until_running(std::chrono::milliseconds bound = kVerdictGuard) const;
  // Hands the event to the running handler and returns its verdict; none when the source is not
  // running or no verdict came within kVerdictGuard.
  std::optional<KeyVerdict> deliver(const KeyHookEvent& event);
  // Makes run() return once the events already queued are handled.
  void close();

  // --- what happened ---
  int install_calls() const;
  bool uninstalled() const;
  // Every grab_chords() request, in order.
  std::vector<std::vector<KeyChord>> grab_requests() const;
  std::vector<KeyChord> grabbed() const;
  // The events the focused application received.
  std::vector<KeyHookEvent> reached_application() const;

  // --- KeyEventSource ---
  support::Result<> install() override;
  void run(KeyEventHandler& handler) override;
  void uninstall() override;
  bool honours_verdicts() const override;
  std::vector<KeyChord> grab_chords(std::span<const KeyChord> chords) override;
  const ModifierProbe& modifier_probe() const override { return probe_; }

 private:
  struct Pending {
    KeyHookEvent event;
    std::optional<KeyVerdict> verdict;
  };
  bool kept_back_by_grab(const KeyHookEvent& event) const;  // mutex_ held

  FakeModifierProbe probe_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> install_error_;
  bool honours_ = true;
  std::vector<std::uint32_t> refused_grab_keys_;
  int install_calls_ = 0;
  bool uninstalled_ = false;
  bool running_ = false;
  bool closed_ = false;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::vector<std::vector<KeyChord>> grab_requests_;
  std::vector<KeyChord> grabbed_;
  std::vector<KeyHookEvent> reached_application_;
};

}  // namespace hesk::platform::fake
