/*
 * Runs whisper decoding on one owned thread fed by a request channel. transcribe queues a copy of
 * the samples together with the sending end of a private reply channel, then blocks on the
 * receiving end; prewarm queues a model load and returns at once. run_inproc_asr takes the
 * requests in turn, so the model slot is used by that thread alone. A wait that passes the idle
 * deadline unloads the model, and the next request asks for it again.
 */
#include "desktop/stt/inproc_asr.h"

#include <charconv>

#include "gpu-worker/worker_loop.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::stt {
namespace {

constexpr std::string_view kTarget = "hesk_desktop::stt::inproc";
constexpr std::chrono::seconds kDefaultIdle{600};
constexpr std::chrono::seconds kMinimumIdle{30};

std::uint64_t ms_since(const support::Clock& clock, support::SteadyTime start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
}

void serve_transcribe(InprocTranscribe& request, asr_core::WhisperModelSlot& slot, const support::Clock& clock,
                      const support::Env& env) {
  auto start = clock.now();
  auto reply = [&](support::Result<asr_core::LocalAsrOutput> value) {
    (void)request.reply.send(std::move(value));  // a caller that stopped waiting is not an error
  };
  auto fail = [&](const asr_core::AsrError& error) { reply(std::unexpected(error.display())); };
  // Refused before the load, so an empty recording never costs a model load.
  if (request.pcm.empty()) return fail(asr_core::AsrError::empty_audio());
  auto load_ms = slot.load_whisper_model(request.config);
  if (!load_ms) return fail(load_ms.error());
  asr_core::DecodeProfile profile = asr_core::decode_profile_from_env(env);
  auto inference_start = clock.now();
  auto text = slot.transcribe_pcm(request.pcm, request.config, profile, false);
  if (!text) return fail(text.error());
  // Only the Realtime profile gets a second decode, and only one: its text is sent even if it
  // looks degenerate too. If the retry fails, the request fails and the first text is dropped.
  if (profile == asr_core::DecodeProfile::Realtime && asr_core::looks_degenerate(*text)) {
    support::log::warn("asr_core::whisper", "[asr-core] realtime decode looks degenerate; retrying with full window",
                       {{"preview", support::cut_to_bytes(*text, 80)}});
    text = slot.transcribe_pcm(request.pcm, request.config, asr_core::DecodeProfile::Realtime, true);
    if (!text) return fail(text.error());
  }
  asr_core::LocalAsrOutput output;
  output.transcript = std::move(*text);
  output.model = gpu_worker::model_label(request.config.model);
  output.language = request.config.language;
  output.total_ms = ms_since(clock, start);
  output.load_ms = *load_ms;
  // Covers both decodes when there was a retry: 300 ms and then 900 ms gives about 1200.
  output.inference_ms = ms_since(clock, inference_start);
  reply(std::move(output));
}

}  // namespace

std::optional<std::chrono::seconds> inproc_idle_timeout(const support::Env& env) {
  std::uint64_t seconds = kDefaultIdle.count();
  if (auto value = env.get(kInprocIdleVariable)) {
    std::string_view text = support::trim(*value);
    std::uint64_t parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // Only a text that is a number from end to end replaces the default. "45s" stops early, and an
    // empty text or one past 64 bits sets the error, so each leaves 600.
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) seconds = parsed;
  }
  // Zero is settled before the minimum applies, or it would become 30 s instead of never: 0 gives
  // none, 5 gives 30, 90 gives 90.
  if (seconds == 0) return std::nullopt;
  // Large values are capped where the clock's arithmetic stays safe (over a century).
  seconds = std::min<std::uint64_t>(seconds, std::uint64_t{1} << 32);
  return std::max(std::chrono::seconds(static_cast<std::int64_t>(seconds)), kMinimumIdle);
}

void run_inproc_asr(support::Receiver<InprocRequest> requests, std::unique_ptr<asr_core::WhisperModelSlot> slot,
                    std::optional<std::chrono::seconds> idle_timeout, std::shared_ptr<support::Clock> clock,
                    const support::Env& env) {
  for (;;) {
    // The deadline is counted afresh on each pass, so the idle time starts when the previous
    // decode or prewarm has finished.
    auto request = idle_timeout ? requests.recv_until(clock->now() + *idle_timeout) : requests.recv();
    if (!request) {
      if (request.error() == support::RecvError::Timeout) {
        if (slot->model_path()) {
          slot->unload();
          support::log::info(kTarget, "[asr:inproc] unloaded warm model after idle timeout",
                             {{"idle_secs", std::to_string(idle_timeout->count())}});
        }
        continue;
      }
      return;
    }
    if (auto* prewarm = std::get_if<InprocPrewarm>(&*request)) {
      auto loaded = slot->load_whisper_model(prewarm->config);
      if (!loaded) support::log::warn(kTarget, "[asr:inproc] prewarm failed", {{"error", loaded.error().display()}});
      continue;
    }
    serve_transcribe(std::get<InprocTranscribe>(*request), *slot, *clock, env);
  }
}

InprocAsr::SlotFactory InprocAsr::cpu_slot(support::Env env) {
  return [env = std::move(env)] {
    asr_core::DecodeHost host = asr_core::default_decode_host();
    host.env = env;
    return std::make_unique<asr_core::WhisperModelSlot>(asr_core::ComputeDevice::cpu(),
                                                        asr_core::RealtimeSampling::ByDevice, std::move(host));
  };
}

InprocAsr::InprocAsr(const support::Env& env, std::shared_ptr<support::Clock> clock, SlotFactory make_slot)
    : clock_(std::move(clock)) {
  auto channel = support::unbounded_channel<InprocRequest>(clock_);
  requests_ = std::move(channel.sender);
  auto idle = inproc_idle_timeout(env);
  thread_ = support::spawn_thread(
      "tolvane-inproc-asr",
      [receiver = std::move(channel.receiver), make_slot = std::move(make_slot), idle, clock = clock_, env]() mutable {
        // The slot is made on the new thread and owned by the loop. The captured copies of env and
        // clock outlive the constructor's arguments.
        run_inproc_asr(std::move(receiver), make_slot(), idle, clock, env);
      });
}

support::Result<asr_core::LocalAsrOutput> InprocAsr::transcribe(std::span<const float> pcm,
                                                                const asr_core::DictationLocalAsrConfig& config) {
  auto reply = support::unbounded_channel<support::Result<asr_core::LocalAsrOutput>>(clock_);
  // The reply sender moves into the request, so a request destroyed unanswered closes the reply
  // channel and the recv below returns an error instead of waiting forever.
  InprocTranscribe request{std::move(reply.sender), std::vector<float>(pcm.begin(), pcm.end()), config};
  if (auto sent = requests_.send(std::move(request)); !sent) {
    return std::unexpected("in-process ASR engine is unavailable: " +
                           std::string(support::to_string(sent.error().kind)));
  }
  auto answer = reply.receiver.recv();
  if (!answer) return std::unexpected(std::string("in-process ASR engine stopped: channel is closed"));
  return std::move(*answer);
}

InprocAsr::~InprocAsr() {
  // Close must come before join: an idle loop leaves only when its receive fails, so joining first
  // would never return.
  requests_.close();
  if (thread_.joinable()) (void)thread_.join();
}

// The caller learns nothing of a failure: a failed load is only logged, and the next transcribe
// tries the load itself.
void InprocAsr::prewarm(const asr_core::DictationLocalAsrConfig& config) {
  (void)requests_.send(InprocPrewarm{config});
}

}  // namespace hesk::stt
