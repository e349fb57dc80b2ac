#pragma once
// What the snapshot's permission flags stand for on this desktop. There is no grant to ask for:
// dictation needs a sound server with an input source (microphone), the accessibility bus
// (accessibility) and an open display on which the record key is grabbed (input monitoring).
// Each is probed, the answers are kept, and the snapshot reads the kept answers, so building one
// never waits on the desktop.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace hesk::shell {

struct PermissionProbes {
  // Each answers at once or within its layer's own request bound; none may be empty.
  std::function<bool()> microphone;
  std::function<bool()> accessibility;
  std::function<bool()> input_monitoring;
};

struct PermissionValues {
  bool microphone = false;
  bool accessibility = false;
  bool input_monitoring = false;
  friend bool operator==(const PermissionValues&, const PermissionValues&) = default;
};

class PermissionStates : public std::enable_shared_from_this<PermissionStates> {
 public:
  explicit PermissionStates(PermissionProbes probes) : probes_(std::move(probes)) {}

  // Called, on the probing thread, after a probe whose answers differ from the ones kept before
  // (the program sends the windows a new "app-state"). Set it before the first background probe.
  void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }

  // The answers of the last finished probe; all false before the first.
  PermissionValues current() const;
  // Probes now, on the calling thread, and keeps the answers.
  PermissionValues refresh();
  // Probes on a thread of its own and returns at once; a probe already running is not doubled,
  // so a page that asks often starts one at a time, and asks made while it runs get one more
  // probe after it (the answer it is reading may already be old).
  void refresh_in_background();

 private:
  PermissionProbes probes_;
  std::function<void()> on_change_;
  mutable std::mutex mutex_;
  PermissionValues values_;
  std::atomic<bool> probing_{false};
  std::atomic<bool> asked_{false};
};

}  // namespace hesk::shell
