/*
 * Simulates loopback capture as a chain: the host gives an endpoint, the endpoint a client, and an
 * initialised client a packet reader. They all share one State under a single mutex, where a
 * scripted failure is looked up before a step checks its own preconditions. A client and its
 * readers also share a started flag, and scripted packets are visible only while it is set. A
 * packet leaves the script in get_buffer and counts as released once release_buffer names its
 * exact frame count.
 */
#include "platform/audio/fake/fake_loopback.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace hesk::platform::fake {

struct FakeLoopbackHost::State {
  mutable std::mutex mutex;
  LoopbackMixFormat format;
  std::map<LoopbackCall, std::string> failures;
  std::deque<FakePacket> script;
  std::vector<std::string> events;
  std::size_t released = 0;
  // Raised by activate and lowered by the client's destructor.
  int live_clients = 0;
  // A count, not a flag, because several clients of one host can be started at once.
  int started_clients = 0;

  // With the lock held: the scripted failure of `call`, if any.
  std::optional<std::string> failure(LoopbackCall call) const {
    auto found = failures.find(call);
    if (found == failures.end()) return std::nullopt;
    return found->second;
  }
};

namespace {

using State = FakeLoopbackHost::State;

// Appends the low `width` bytes of the value, lowest first: 0x123456 with width 3 becomes 56 34
// 12. `width` must not exceed the size of Sample.
template <class Sample>
void append_le(std::vector<std::uint8_t>& bytes, Sample value, std::size_t width) {
  auto raw = std::bit_cast<std::array<std::uint8_t, sizeof(Sample)>>(value);
  // On a big-endian machine the low bytes come last, so they are turned round before the first
  // `width` bytes are taken.
  if constexpr (std::endian::native == std::endian::big) std::reverse(raw.begin(), raw.end());
  bytes.insert(bytes.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(width));
}

// `append` decides the encoding of one sample, which lets all the packet builders share the frame
// arithmetic.
template <class Sample, class Append>
FakePacket packet_of(std::span<const Sample> samples, std::uint16_t channels, Append append) {
  FakePacket packet;
  // Only whole frames count: 960 samples in 2 channels make 480 frames, and 5 samples make 2,
  // though the bytes of all 5 are kept. Zero channels gives 0 frames instead of a division by
  // zero.
  packet.frames = channels == 0 ? 0 : static_cast<std::uint32_t>(samples.size() / channels);
  for (const Sample& sample : samples) append(packet.bytes, sample);
  return packet;
}

// Keeps the packet handed out by get_buffer in taken_ until it is released. The data pointer the
// caller receives points into that packet's bytes, so it holds only until a successful release or
// the next packet is taken.
class FakePackets final : public LoopbackPackets {
 public:
  FakePackets(std::shared_ptr<State> state, std::shared_ptr<bool> started)
      : state_(std::move(state)), started_(std::move(started)) {}

  support::Result<std::uint32_t> next_packet_size() override {
    std::lock_guard lock(state_->mutex);
    if (auto text = state_->failure(LoopbackCall::NextPacketSize)) return std::unexpected(*text);
    // Zero means nothing is pending, whether the stream is stopped or the script has run out.
    if (!*started_ || state_->script.empty()) return 0u;
    return state_->script.front().frames;
  }

  support::Result<LoopbackPacket> get_buffer() override {
    std::lock_guard lock(state_->mutex);
    if (auto text = state_->failure(LoopbackCall::GetBuffer)) return std::unexpected(*text);
    if (!*started_ || state_->script.empty()) {
      // With nothing taken, the matching release is one of 0 frames.
      taken_.reset();
      state_->events.emplace_back("get_buffer 0");
      return LoopbackPacket{};
    }
    // Moved into taken_ before the pointer is made, since the script entry is about to go. A
    // packet still held from an earlier call is replaced and never counts as released.
    taken_ = std::move(state_->script.front());
    state_->script.pop_front();
    state_->events.push_back(fmt::format("get_buffer {}", taken_->frames));
    LoopbackPacket packet;
    packet.frames = taken_->frames;
    packet.silent = taken_->silent;
    packet.data = taken_->null_data ? nullptr : taken_->bytes.data();
    return packet;
  }

  support::Result<void> release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(state_->mutex);
    state_->events.push_back(fmt::format("release {}", frames));
    if (auto text = state_->failure(LoopbackCall::ReleaseBuffer)) return std::unexpected(*text);
    const std::uint32_t held = taken_ ? taken_->frames : 0;
    // A wrong count leaves the packet held. After taking 480 frames, releasing 240 fails and a
    // later release of 480 still succeeds; a scripted failure keeps the packet in the same way.
    if (frames != held) {
      return std::unexpected(fmt::format("released {} frames of a packet of {}", frames, held));
    }
    // An empty buffer can be released too, but it is not counted as a packet.
    if (taken_) ++state_->released;
    taken_.reset();
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<bool> started_;
  std::optional<FakePacket> taken_;
};

class FakeClient final : public LoopbackClient {
 public:
  explicit FakeClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~FakeClient() override {
    std::lock_guard lock(state_->mutex);
    --state_->live_clients;
    // A client destroyed without a stop must still give back its share of the started count.
    if (*started_) --state_->started_clients;
  }

  support::Result<LoopbackMixFormat> mix_format() override {
    std::lock_guard lock(state_->mutex);
    state_->events.emplace_back("mix_format");
    if (auto text = state_->failure(LoopbackCall::MixFormat)) return std::unexpected(*text);
    return state_->format;
  }

  support::Result<void> initialize(std::uint32_t buffer_ms) override {
    std::lock_guard lock(state_->mutex);
    // The buffer length is only logged; it does not limit how many packets can be waiting.
    state_->events.push_back(fmt::format("initialize {}ms", buffer_ms));
    if (auto text = state_->failure(LoopbackCall::Initialize)) return std::unexpected(*text);
    if (initialized_) return std::unexpected(std::string("the loopback stream is initialised already"));
    initialized_ = true;
    return {};
  }

  support::Result<std::unique_ptr<LoopbackPackets>> capture_client() override {
    std::lock_guard lock(state_->mutex);
    state_->events.emplace_back("capture_client");
    if (auto text = state_->failure(LoopbackCall::CaptureClient)) return std::unexpected(*text);
    if (!initialized_) return std::unexpected(std::string("the loopback stream is not initialised"));
    // Each call makes another reader with its own held packet, but all of them take from the same
    // script and follow this client's started flag.
    return std::unique_ptr<LoopbackPackets>(std::make_unique<FakePackets>(state_, started_));
  }

  support::Result<void> start() override { return set_started(true); }
  support::Result<void> stop() override { return set_started(false); }

 private:
  // Serves both start and stop. A scripted failure or a missing initialize returns before the flag
  // changes, so a stop that fails leaves the stream running.
  support::Result<void> set_started(bool started) {
    std::lock_guard lock(state_->mutex);
    state_->events.emplace_back(started ? "start" : "stop");
    if (auto text = state_->failure(started ? LoopbackCall::Start : LoopbackCall::Stop)) return std::unexpected(*text);
    if (!initialized_) return std::unexpected(std::string("the loopback stream is not initialised"));
    // Counts changes, not calls: start, start, stop moves the total to 1, 1 and 0. Without the
    // comparison a repeated start would leave started() true after the stop.
    if (*started_ != started) state_->started_clients += started ? 1 : -1;
    *started_ = started;
    return {};
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<bool> started_ = std::make_shared<bool>(false);  // guarded by the state's mutex
  bool initialized_ = false;
};

class FakeEndpoint final : public LoopbackEndpoint {
 public:
  explicit FakeEndpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}

  support::Result<std::unique_ptr<LoopbackClient>> activate() override {
    std::lock_guard lock(state_->mutex);
    state_->events.emplace_back("activate");
    if (auto text = state_->failure(LoopbackCall::Activate)) return std::unexpected(*text);
    // Raised under the same lock as the event, so a test never sees one without the other.
    ++state_->live_clients;
    return std::unique_ptr<LoopbackClient>(std::make_unique<FakeClient>(state_));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

FakePacket f32_packet(std::span<const float> samples, std::uint16_t channels) {
  return packet_of(samples, channels, [](auto& bytes, float x) { append_le(bytes, x, 4); });
}

FakePacket i16_packet(std::span<const std::int16_t> samples, std::uint16_t channels) {
  return packet_of(samples, channels, [](auto& bytes, std::int16_t x) { append_le(bytes, x, 2); });
}

// Dropping the top byte loses nothing in the 24-bit range, because it only repeats the sign: -1 is
// stored as FF FF FF.
FakePacket i24_packet(std::span<const std::int32_t> samples, std::uint16_t channels) {
  return packet_of(samples, channels, [](auto& bytes, std::int32_t x) { append_le(bytes, x, 3); });
}

FakePacket i32_packet(std::span<const std::int32_t> samples, std::uint16_t channels) {
  return packet_of(samples, channels, [](auto& bytes, std::int32_t x) { append_le(bytes, x, 4); });
}

FakePacket i24_in_32_packet(std::span<const std::int32_t> samples, std::uint16_t channels) {
  return packet_of(samples, channels, [](auto& bytes, std::int32_t x) {
    // The shift moves the value to the top three bytes and leaves the lowest one zero: 0x123456
    // becomes 0x12345600, stored as 00 56 34 12.
    append_le(bytes, static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << 8), 4);
  });
}

FakePacket silent_packet(std::uint32_t frames, std::uint16_t block_align) {
  FakePacket packet;
  packet.frames = frames;
  // Widened before multiplying, so a large frame count does not wrap at 32 bits. 480 frames of 8
  // bytes give 3840 bytes.
  packet.bytes.assign(static_cast<std::size_t>(frames) * block_align, 0x5a);
  packet.silent = true;
  return packet;
}

// The bytes stay empty, but the frame count is real and must be named when the packet is released.
FakePacket null_data_packet(std::uint32_t frames) {
  FakePacket packet;
  packet.frames = frames;
  packet.null_data = true;
  return packet;
}

FakeLoopbackHost::FakeLoopbackHost(LoopbackMixFormat format) : state_(std::make_shared<State>()) {
  state_->format = std::move(format);
}

FakeLoopbackHost::~FakeLoopbackHost() = default;

// Clients that are already open see the new format too, since mix_format reads it from the shared
// state on each call.
void FakeLoopbackHost::set_mix_format(LoopbackMixFormat format) {
  std::lock_guard lock(state_->mutex);
  state_->format = std::move(format);
}

void FakeLoopbackHost::fail(LoopbackCall call, std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->failures[call] = std::move(text);
}

// Clearing a call that has no scripted failure does nothing.
void FakeLoopbackHost::clear_failure(LoopbackCall call) {
  std::lock_guard lock(state_->mutex);
  state_->failures.erase(call);
}

void FakeLoopbackHost::script_packets(std::vector<FakePacket> packets) {
  std::lock_guard lock(state_->mutex);
  for (FakePacket& packet : packets) state_->script.push_back(std::move(packet));
}

std::vector<std::string> FakeLoopbackHost::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

// True while at least one client is started, whichever one it is.
bool FakeLoopbackHost::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started_clients > 0;
}

std::size_t FakeLoopbackHost::packets_waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->script.size();
}

std::size_t FakeLoopbackHost::packets_released() const {
  std::lock_guard lock(state_->mutex);
  return state_->released;
}

int FakeLoopbackHost::live_clients() const {
  std::lock_guard lock(state_->mutex);
  return state_->live_clients;
}

support::Result<std::unique_ptr<LoopbackEndpoint>> FakeLoopbackHost::default_playback_endpoint() {
  std::lock_guard lock(state_->mutex);
  state_->events.emplace_back("endpoint");
  if (auto text = state_->failure(LoopbackCall::Endpoint)) return std::unexpected(*text);
  // The endpoint gets its own reference to the state, so it and its clients may outlive the host.
  return std::unique_ptr<LoopbackEndpoint>(std::make_unique<FakeEndpoint>(state_));
}

}  // namespace hesk::platform::fake
