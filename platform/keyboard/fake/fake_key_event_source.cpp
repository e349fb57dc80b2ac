/*
 * Passes key events from test threads to a handler on the thread that called run(). deliver()
 * queues an event and sleeps; run() takes it, asks the handler, notes whether the application
 * would have got it, and stores the verdict that wakes deliver(). The queue, the script and the
 * record share one mutex, and one condition variable signals starting, queueing, verdicts and
 * closing. The probe works apart from that lock, on atomics, so a test can change the held keys at
 * any time.
 */
#include "platform/keyboard/fake/fake_key_event_source.h"

#include <algorithm>
#include <utility>

#include "support/base/result.h"

namespace hesk::platform::fake {
namespace {

constexpr std::uint32_t kShift = 16;
constexpr std::uint32_t kCtrl = 17;
constexpr std::uint32_t kAlt = 18;
constexpr std::uint32_t kLeftAlt = 164;
constexpr std::uint32_t kRightAlt = 165;

bool modifier_down(const ModifierProbe& probe, ModifierKey key) {
  switch (key) {
    case ModifierKey::Ctrl: return probe.key_down(kCtrl);
    case ModifierKey::Shift: return probe.key_down(kShift);
    case ModifierKey::LeftAlt: return probe.key_down(kLeftAlt);
    case ModifierKey::RightAlt: return probe.key_down(kRightAlt);
    // The generic and the sided codes are stored separately: after set_down(164, true) key 18
    // still reads as up, so all three are asked.
    case ModifierKey::AnyAlt: return probe.key_down(kAlt) || probe.key_down(kLeftAlt) || probe.key_down(kRightAlt);
  }
  return false;
}

// Modifiers in neither set are not looked at. With down=[Ctrl] and up=[AnyAlt], holding 17 and 165
// fails the chord, because the right Alt counts as AnyAlt.
bool chord_holds(const KeyChord& chord, const ModifierProbe& probe) {
  for (ModifierKey key :
       {ModifierKey::Ctrl, ModifierKey::Shift, ModifierKey::LeftAlt, ModifierKey::RightAlt, ModifierKey::AnyAlt}) {
    if (chord.down.contains(key) && !modifier_down(probe, key)) return false;
    if (chord.up.contains(key) && modifier_down(probe, key)) return false;
  }
  return chord.while_key_down == 0 || probe.key_down(chord.while_key_down);
}

}  // namespace

bool FakeModifierProbe::key_down(std::uint32_t virtual_key) const {
  reads_.fetch_add(1);
  return virtual_key < down_.size() && down_[virtual_key].load();
}

void FakeModifierProbe::set_down(std::uint32_t virtual_key, bool down) {
  if (virtual_key < down_.size()) down_[virtual_key].store(down);
}

void FakeModifierProbe::release_all() {
  for (auto& key : down_) key.store(false);
}

FakeKeyEventSource::FakeKeyEventSource() = default;

FakeKeyEventSource::~FakeKeyEventSource() { close(); }

void FakeKeyEventSource::fail_install(std::string text) {
  std::lock_guard lock(mutex_);
  install_error_ = std::move(text);
}

void FakeKeyEventSource::set_honours_verdicts(bool honours) {
  std::lock_guard lock(mutex_);
  honours_ = honours;
}

void FakeKeyEventSource::refuse_grabs_on(std::vector<std::uint32_t> virtual_keys) {
  std::lock_guard lock(mutex_);
  refused_grab_keys_ = std::move(virtual_keys);
}

bool FakeKeyEventSource::wait_until_running(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return running_; });
}

std::optional<KeyVerdict> FakeKeyEventSource::deliver(const KeyHookEvent& event) {
  // Shared with run(), which may still be handling the event after this call has stopped waiting.
  auto pending = std::make_shared<Pending>();
  pending->event = event;
  std::unique_lock lock(mutex_);
  if (!running_ || closed_) return std::nullopt;
  queue_.push_back(pending);
  changed_.notify_all();
  // A real wait for the hook thread, bounded only so a broken hook fails the test instead of
  // hanging it.
  changed_.wait_for(lock, kVerdictGuard, [&] { return pending->verdict.has_value(); });
  // Drops an event that timed out before run() took it, so it is not handled later; one already
  // taken is no longer in the queue.
  std::erase(queue_, pending);
  return pending->verdict;
}

void FakeKeyEventSource::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

int FakeKeyEventSource::install_calls() const {
  std::lock_guard lock(mutex_);
  return install_calls_;
}

bool FakeKeyEventSource::uninstalled() const {
  std::lock_guard lock(mutex_);
  return uninstalled_;
}

std::vector<std::vector<KeyChord>> FakeKeyEventSource::grab_requests() const {
  std::lock_guard lock(mutex_);
  return grab_requests_;
}

std::vector<KeyChord> FakeKeyEventSource::grabbed() const {
  std::lock_guard lock(mutex_);
  return grabbed_;
}

std::vector<KeyHookEvent> FakeKeyEventSource::reached_application() const {
  std::lock_guard lock(mutex_);
  return reached_application_;
}

support::Result<> FakeKeyEventSource::install() {
  std::lock_guard lock(mutex_);
  ++install_calls_;
  if (install_error_) return std::unexpected(*install_error_);
  return {};
}

void FakeKeyEventSource::run(KeyEventHandler& handler) {
  std::unique_lock lock(mutex_);
  running_ = true;
  changed_.notify_all();
  for (;;) {
    // Not time-bounded: the loop of a real source runs for the life of the process; this one ends
    // with close(), which the destructor also calls.
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // Tests the queue and not closed_, so events queued before close() still get their verdicts.
    if (queue_.empty()) break;
    std::shared_ptr<Pending> pending = queue_.front();
    queue_.pop_front();
    // The handler may call back into the source, for example grab_chords(), which takes the same
    // mutex.
    lock.unlock();
    KeyVerdict verdict = handler.on_key_event(pending->event);
    lock.lock();
    // PassOn reaches the application even for a grabbed chord. With another verdict and honours_
    // false, a key is kept back only if a grab holds by the probe's state at this moment, after
    // the handler returned.
    bool reaches = verdict == KeyVerdict::PassOn || (!honours_ && !kept_back_by_grab(pending->event));
    // Recorded before the verdict is published, so reached_application() already has the event
    // once deliver() returns its verdict.
    if (reaches) reached_application_.push_back(pending->event);
    pending->verdict = verdict;
    changed_.notify_all();
  }
  running_ = false;
}

void FakeKeyEventSource::uninstall() {
  std::lock_guard lock(mutex_);
  uninstalled_ = true;
}

bool FakeKeyEventSource::honours_verdicts() const {
  std::lock_guard lock(mutex_);
  return honours_;
}

std::vector<KeyChord> FakeKeyEventSource::grab_chords(std::span<const KeyChord> chords) {
  std::lock_guard lock(mutex_);
  grab_requests_.emplace_back(chords.begin(), chords.end());
  // Each request replaces the grabs of the one before, so an empty one releases them all.
  grabbed_.clear();
  for (const KeyChord& chord : chords) {
    bool refused =
        std::find(refused_grab_keys_.begin(), refused_grab_keys_.end(), chord.virtual_key) != refused_grab_keys_.end();
    if (!refused) grabbed_.push_back(chord);
  }
  return grabbed_;
}

bool FakeKeyEventSource::kept_back_by_grab(const KeyHookEvent& event) const {
  return std::any_of(grabbed_.begin(), grabbed_.end(), [&](const KeyChord& chord) {
    return chord.virtual_key == event.virtual_key && chord_holds(chord, probe_);
  });
}

}  // namespace hesk::platform::fake
