#include "desktop/dictation/take_stream.h"

#include <utility>

#include "recorder/capture.h"

namespace hesk::dictation {

TakeStream::TakeStream(std::uint32_t rate, TakeStreamConfig config)
    : rate_(rate),
      config_(std::move(config)),
      deps_{config_.env, *config_.clock, *config_.suppressors},
      resampler_(rate),
      conditioner_(deps_) {}

void TakeStream::push(std::span<const float> block) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  pushed_ += block.size();
  resampler_.push(block, at_16k_);
  take_16k();
  changed_.notify_all();
}

void TakeStream::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void TakeStream::take_16k() {
  wav_.append(at_16k_);
  // What the recogniser's decoding of the WAV reads back: its 16-bit samples over 32768.
  decoded_.clear();
  for (float sample : at_16k_) decoded_.push_back(static_cast<float>(dictation_pcm16(sample)) / 32768.0f);
  conditioner_.push(decoded_);
  at_16k_.clear();
}

std::optional<StreamedTake> TakeStream::finish(std::size_t captured_samples, std::uint32_t rate, support::Clock& clock,
                                               support::SteadyTime deadline) {
  std::unique_lock lock(mutex_);
  if (finished_) return std::nullopt;
  // A take at its length limit lost audio the blocks still carried.
  if (rate != rate_ || captured_samples >= recorder::max_take_samples(rate)) {
    finished_ = true;
    return std::nullopt;
  }
  (void)clock.wait_until(lock, changed_, deadline, [&] { return closed_ || pushed_ >= captured_samples; });
  finished_ = true;
  if (pushed_ != captured_samples) return std::nullopt;
  resampler_.finish(at_16k_);
  take_16k();
  StreamedTake take;
  take.energy = wav_.energy();
  take.wav = wav_.finish();
  take.conditioned = conditioner_.finish();
  return take;
}

std::shared_ptr<TakeStream> TakeStreams::begin(std::string session_id, std::uint32_t rate) {
  auto stream = std::make_shared<TakeStream>(rate, config_);
  std::lock_guard lock(mutex_);
  session_id_ = std::move(session_id);
  stream_ = stream;
  return stream;
}

std::shared_ptr<TakeStream> TakeStreams::take(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (!stream_ || session_id != session_id_) return nullptr;
  return std::exchange(stream_, nullptr);
}

}  // namespace hesk::dictation
