/*
 * Simulates input devices and the host that hands them out, all under a test's control. A device
 * and its streams share one State, so a stream can outlive the device object that built it. A
 * build stores the callbacks there and gives the stream a fresh id, play moves the phase to
 * Playing, and from then on deliver can hand blocks to the stored data callback. Callbacks run
 * with run_mutex held and mutex free: they may query the device or call play and pause, but must
 * not build, drop, deliver or raise errors on it, because run_mutex cannot be locked twice by one
 * thread.
 */
#include "platform/audio/fake/fake_audio.h"

#include <utility>

#include <fmt/format.h>

#include "support/base/panic.h"

namespace hesk::platform::fake {

struct FakeInputDevice::State {
  enum class Phase { None, Built, Playing, Paused, Dropped };

  // Lock order: run_mutex, then mutex.
  mutable std::mutex mutex;  // everything but the callbacks
  std::mutex run_mutex;      // held while a callback runs, and by build and drop

  std::string name;
  std::optional<std::string> name_error;
  InputConfig config;
  std::optional<std::string> config_error;
  bool throw_on_config = false;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  std::optional<std::string> pause_error;
  std::deque<FakeBlock> script;
  std::function<void()> drop_hook;
  bool lost = false;

  // Only a build that succeeds raises this, so a stream whose id differs from it has been replaced
  // by a later one.
  std::uint64_t last_stream = 0;  // id of the newest stream; 0 before the first build
  Phase phase = Phase::None;
  std::vector<std::string> events;
  std::size_t delivered = 0;

  // Guarded by run_mutex.
  InputDataCallback on_data;
  StreamErrorCallback on_error;

  // Call with mutex held. Built and Paused count as alive too, so errors reach a stream that is
  // not playing.
  bool stream_alive() const { return phase != Phase::None && phase != Phase::Dropped; }
};

namespace {

using State = FakeInputDevice::State;

// Compares its id with last_stream to learn whether it still owns the shared phase and callbacks.
// With two builds and both streams kept, the ids are 1 and 2: the first stream's play fails, and
// dropping it leaves the second one's phase and callbacks alone.
class FakeInputStream final : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

  ~FakeInputStream() override {
    // Waits for a running callback to return, so a stream must not be destroyed from inside its
    // own callback.
    std::lock_guard run(state_->run_mutex);
    // These live outside the inner block so that they are destroyed after mutex is released but
    // before run_mutex is. What the callbacks captured can then query the device while it is being
    // torn down.
    std::function<void()> hook;
    InputDataCallback on_data;
    StreamErrorCallback on_error;
    {
      std::lock_guard lock(state_->mutex);
      state_->events.emplace_back("drop");
      // Copied, not moved: the hook stays set for later drops, and a replaced stream runs it too.
      hook = state_->drop_hook;
      if (id_ == state_->last_stream) {
        state_->phase = State::Phase::Dropped;
        on_data = std::exchange(state_->on_data, InputDataCallback{});
        on_error = std::exchange(state_->on_error, StreamErrorCallback{});
      }
    }
    if (hook) hook();
    // The callbacks (and what they share) go before the drop returns.
  }

  support::Result<void> play() override {
    std::lock_guard lock(state_->mutex);
    // Logged before the checks, so a failed attempt shows up in the events as well.
    state_->events.emplace_back("play");
    if (id_ != state_->last_stream) return std::unexpected(std::string("stream was replaced"));
    if (state_->lost) return std::unexpected(std::string(kDeviceLostText));
    if (state_->play_error) return std::unexpected(*state_->play_error);
    state_->phase = State::Phase::Playing;
    return {};
  }

  support::Result<void> pause() override {
    std::lock_guard lock(state_->mutex);
    state_->events.emplace_back("pause");
    if (state_->pause_error) return std::unexpected(*state_->pause_error);
    // Pausing a replaced stream succeeds but must not touch the phase, which belongs to the newer
    // stream.
    if (id_ == state_->last_stream) state_->phase = State::Phase::Paused;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  std::uint64_t id_;
};

}  // namespace

FakeInputDevice::FakeInputDevice(std::string name, InputConfig config) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->config = config;
}

FakeInputDevice::~FakeInputDevice() = default;

// Like the other scripted failures of a device, this one stays in force for every later call;
// calling again only changes the text.
void FakeInputDevice::fail_name(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->name_error = std::move(text);
}

void FakeInputDevice::fail_default_config(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->config_error = std::move(text);
}

void FakeInputDevice::throw_on_default_config() {
  std::lock_guard lock(state_->mutex);
  state_->throw_on_config = true;
}

void FakeInputDevice::fail_build(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->build_error = std::move(text);
}

void FakeInputDevice::fail_play(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->play_error = std::move(text);
}

void FakeInputDevice::fail_pause(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->pause_error = std::move(text);
}

void FakeInputDevice::script_blocks(std::vector<FakeBlock> blocks) {
  std::lock_guard lock(state_->mutex);
  for (auto& block : blocks) state_->script.push_back(std::move(block));
}

void FakeInputDevice::on_drop(std::function<void()> hook) {
  std::lock_guard lock(state_->mutex);
  state_->drop_hook = std::move(hook);
}

bool FakeInputDevice::play_next() {
  FakeBlock block;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->script.empty()) return false;
    // Works on a copy, so a block that deliver refuses is still first in the script.
    block = state_->script.front();
  }
  if (!deliver(block)) return false;
  std::lock_guard lock(state_->mutex);
  // Popped only after delivery. The lock was free while the callback ran, but blocks scripted
  // meanwhile go to the back, so the front is still the one just played.
  if (!state_->script.empty()) state_->script.pop_front();
  return true;
}

// If three blocks are scripted and the callback pauses the stream during the second, that block
// still counts: the result is 2 and one block stays waiting. Blocks the callback adds are played
// in the same call.
std::size_t FakeInputDevice::play_all() {
  std::size_t count = 0;
  while (play_next()) ++count;
  return count;
}

bool FakeInputDevice::deliver(const FakeBlock& block) {
  // Held from the phase check to the end of the callback, so no drop or rebuild can swap the
  // callbacks in between.
  std::lock_guard run(state_->run_mutex);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->phase != State::Phase::Playing || state_->lost) return false;
  }
  // The indexes are comparable because FakeBlock and InputDataCallback list their sample types in
  // the same order: a std::int16_t block and its callback both have index 1. The check also
  // guarantees that the std::get below finds its alternative.
  if (block.index() != state_->on_data.index()) {
    support::panic("scripted block type does not match the stream's sample format");
  }
  std::visit(
      [&](const auto& samples) {
        using Sample = typename std::decay_t<decltype(samples)>::value_type;
        const auto& fn = std::get<InputDataFn<Sample>>(state_->on_data);
        // An empty callback is skipped, yet the block counts as delivered.
        if (fn) fn(std::span<const Sample>(samples));
      },
      block);
  std::lock_guard lock(state_->mutex);
  // Counted after the callback returns, so a callback that asks during the first block still reads
  // 0.
  ++state_->delivered;
  return true;
}

// Leaves the phase alone: a playing stream goes on taking blocks after the error. The result tells
// whether a stream was alive, even if its error callback is empty.
bool FakeInputDevice::raise_error(std::string text) {
  std::lock_guard run(state_->run_mutex);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stream_alive()) return false;
  }
  if (state_->on_error) state_->on_error(StreamError{StreamError::Kind::Other, std::move(text)});
  return true;
}

void FakeInputDevice::lose_device() {
  std::lock_guard run(state_->run_mutex);
  bool alive = false;
  {
    std::lock_guard lock(state_->mutex);
    // Set before the error callback runs, so a callback that tries to play again already gets the
    // device-lost error. The phase does not change; deliver checks this flag separately.
    state_->lost = true;
    alive = state_->stream_alive();
  }
  if (alive && state_->on_error) {
    state_->on_error(StreamError{StreamError::Kind::DeviceLost, std::string(kDeviceLostText)});
  }
}

std::vector<std::string> FakeInputDevice::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

bool FakeInputDevice::stream_playing() const {
  std::lock_guard lock(state_->mutex);
  return state_->phase == State::Phase::Playing;
}

bool FakeInputDevice::stream_dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->phase == State::Phase::Dropped;
}

std::size_t FakeInputDevice::blocks_delivered() const {
  std::lock_guard lock(state_->mutex);
  return state_->delivered;
}

std::size_t FakeInputDevice::blocks_waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->script.size();
}

support::Result<std::string> FakeInputDevice::name() const {
  std::lock_guard lock(state_->mutex);
  if (state_->name_error) return std::unexpected(*state_->name_error);
  return state_->name;
}

support::Result<InputConfig> FakeInputDevice::default_input_config() const {
  // The flag is read under the lock, but the panic is raised after the lock is released. It takes
  // precedence over a lost device, which in turn takes precedence over a scripted error.
  bool throws = false;
  {
    std::lock_guard lock(state_->mutex);
    throws = state_->throw_on_config;
    if (!throws) {
      if (state_->lost) return std::unexpected(std::string(kDeviceLostText));
      if (state_->config_error) return std::unexpected(*state_->config_error);
      return state_->config;
    }
  }
  support::panic("fake audio layer fault while reading the default input configuration");
}

support::Result<std::unique_ptr<InputStream>> FakeInputDevice::build_input_stream(const InputConfig& config,
                                                                                  InputDataCallback on_data,
                                                                                  StreamErrorCallback on_error) {
  // Both locks, in the order State sets: the callbacks need run_mutex, the phase and id need
  // mutex.
  std::lock_guard run(state_->run_mutex);
  std::lock_guard lock(state_->mutex);
  state_->events.push_back(
      fmt::format("build {}ch {}Hz {}", config.channels, config.sample_rate, sample_format_name(config.format)));
  if (state_->lost) return std::unexpected(std::string(kDeviceLostText));
  if (state_->build_error) return std::unexpected(*state_->build_error);
  // Every check comes before the id is raised, so a refused build leaves an existing stream
  // current and its callbacks in place.
  TRY(check_stream_callback(config.format, on_data));
  const std::uint64_t id = ++state_->last_stream;
  state_->phase = State::Phase::Built;
  state_->on_data = std::move(on_data);
  state_->on_error = std::move(on_error);
  return std::make_unique<FakeInputStream>(state_, id);
}

// Also clears a scripted failure, so the latest of set_default and fail_default decides what a
// query returns.
void FakeAudioHost::set_default(std::shared_ptr<InputDevice> device) {
  std::lock_guard lock(mutex_);
  default_ = std::move(device);
  default_error_.reset();
}

void FakeAudioHost::fail_default(std::string text) {
  std::lock_guard lock(mutex_);
  default_error_ = std::move(text);
}

// As with the default device, a new list ends a scripted listing failure.
void FakeAudioHost::set_inputs(std::vector<std::shared_ptr<InputDevice>> devices) {
  std::lock_guard lock(mutex_);
  inputs_ = std::move(devices);
  listing_error_.reset();
}

void FakeAudioHost::fail_listing(std::string text) {
  std::lock_guard lock(mutex_);
  listing_error_ = std::move(text);
}

int FakeAudioHost::default_queries() const {
  std::lock_guard lock(mutex_);
  return default_queries_;
}

int FakeAudioHost::listing_queries() const {
  std::lock_guard lock(mutex_);
  return listing_queries_;
}

support::Result<std::shared_ptr<InputDevice>> FakeAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  // Counted first, so failed queries are included.
  ++default_queries_;
  if (default_error_) return std::unexpected(*default_error_);
  return default_;
}

support::Result<std::vector<std::shared_ptr<InputDevice>>> FakeAudioHost::input_devices() {
  std::lock_guard lock(mutex_);
  ++listing_queries_;
  if (listing_error_) return std::unexpected(*listing_error_);
  return inputs_;
}

}  // namespace hesk::platform::fake
