/*
 * Turns one dictation recording into a transcript by choosing one of four recogniser paths and
 * giving each success the same closing metadata. Both public entries meet in one private method,
 * which picks the path, passes an error straight back, and otherwise adds the word count,
 * confidence and enriched text. The three local paths run their engine as a blocking-pool task and
 * wait for it, while the cloud path encodes a WAV and sends it from the calling thread. The
 * callbacks in deps_ supply the choices and the engines.
 */
#include "desktop/stt/dictation_stt.h"

#include "desktop/stt/log_targets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "support/base/panic.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::stt {

namespace {

using backend_client::TranscriptMeta;
using backend_client::TranscriptOrigin;

// Meeting results are logged under the first target, both on-device dictation paths under the
// second, and the closing line of each successful call under the third.
constexpr std::string_view kTarget = "hesk_desktop::dictation_stt";
constexpr std::string_view kOnDeviceTarget = "hesk_desktop::dictation_stt::on_device";
constexpr std::string_view kFinishTarget = "hesk_desktop";

// One transcript from a local recogniser, as the meeting path labels it.
struct MeetingOutput {
  std::string transcript;
  std::string language;
  std::string model;
  std::uint64_t total_ms = 0;
  std::string provider;
};

// Seconds as the log shows them: always with a fraction, "0.0" rather than "0".
std::string seconds_text(double secs) {
  std::string text = fmt::format("{}", secs);
  // The number 2.0 formats as "2" and gains ".0". An exponent, or the n in "nan" and "inf", marks
  // text that must stay as it is.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// WAV numbers are little-endian, so the low byte goes first whatever the machine's own order:
// 0x1234 is written as 34 12.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// Low byte first again: 16000 is 0x3E80 and comes out as 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string encode_pcm16_wav(std::span<const float> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own 8-byte prefix, hence 36 and not 44. One second of audio,
  // 16000 samples, has 32000 data bytes, a RIFF size of 32036 and a file of 32044 bytes.
  put_u32(out, 36 + data_bytes);
  out += "WAVE";
  out += "fmt ";
  // The length of the format block that follows, up to and including the bits per sample.
  put_u32(out, 16);
  put_u16(out, 1);  // integer PCM
  put_u16(out, 1);  // one channel
  // The next four fields must agree: 16000 samples a second, times 2 bytes a sample on one
  // channel, is 32000 bytes a second; then come the 2 bytes per frame and the 16 bits per sample.
  put_u32(out, 16000);
  put_u32(out, 32000);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  // The body is most of a long take's upload: written in place rather than byte by byte.
  const std::size_t header = out.size();
  // The header bytes survive the resize, but those after them are unspecified until the loop fills
  // them. The loop must therefore write exactly two bytes a sample before the full size is
  // returned as the string's length.
  out.resize_and_overwrite(header + samples.size() * 2, [&](char* bytes, std::size_t size) {
    char* at = bytes + header;
    for (float x : samples) {
      // NaN compares false both ways and is clamped to -1 by std::clamp's order; treat it as silence.
      float clamped = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
      // A sample of 0.5 scales to 16383.5 and is stored as 16383; full scale is 32767 one way and
      // -32767 the other.
      float scaled = std::clamp(clamped * 32767.0f, -32768.0f, 32767.0f);
      // The conversion cuts toward zero, as std::trunc would, without a library call a sample.
      const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<std::int32_t>(scaled)));
      *at++ = static_cast<char>(value & 0xFF);
      *at++ = static_cast<char>(value >> 8);
    }
    return size;
  });
  return out;
}

// A null clock falls back to the real one, but a missing pool has no substitute and panics at
// construction, before any dictation can depend on it.
DictationSttDispatcher::DictationSttDispatcher(DictationSttDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = support::real_clock();
  if (!deps_.blocking_pool) support::panic("the dictation speech dispatcher needs a blocking pool");
}

std::uint64_t DictationSttDispatcher::ms_since(support::SteadyTime start) const {
  auto elapsed = deps_.clock->now() - start;
  // A negative span would wrap to a huge number in the unsigned result, so it counts as 0. Part
  // milliseconds are dropped: 1.9 ms gives 1.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

support::Result<DictationTranscript> DictationSttDispatcher::transcribe_dictation(std::string_view wav,
                                                                                  std::string_view language,
                                                                                  bool meeting_mode) {
  // Without conditioned samples the cloud path has to decode the WAV itself.
  return transcribe(wav, std::nullopt, language, meeting_mode);
}

support::Result<DictationTranscript> DictationSttDispatcher::transcribe_conditioned_dictation(
    std::string_view wav, std::span<const float> conditioned, std::string_view language, bool meeting_mode) {
  return transcribe(wav, conditioned, language, meeting_mode);
}

// The order of the tests is the priority: meeting mode overrides both selections, cloud comes
// before Nemotron, and whisper is what remains. Only the cloud path is given the conditioned
// samples.
support::Result<DictationTranscript> DictationSttDispatcher::transcribe(
    std::string_view wav, std::optional<std::span<const float>> conditioned, std::string_view language,
    bool meeting_mode) {
  const support::SteadyTime call_start = deps_.clock->now();
  support::Result<DictationTranscript> result;
  if (meeting_mode) {
    result = meeting_path(wav, language);
  } else if (deps_.cloud_whisper_selected()) {
    result = cloud_path(wav, conditioned, language);
  } else if (deps_.nemotron_selected()) {
    result = nemotron_path(wav, language);
  } else {
    result = whisper_path(wav, language);
  }
  if (!result) return result;

  TranscriptMeta& meta = result->meta;
  // Set here and not in the paths, so each provider reports alike. No path passes on a confidence
  // of its own; the figures are fixed at full confidence with no doubtful words.
  meta.enriched_transcript = result->transcript;
  meta.confidence = 1.0;
  meta.mean_word_confidence = 1.0;
  meta.low_confidence_count = 0;
  meta.word_count = support::count_words(result->transcript);
  support::log::info(kFinishTarget,
                     fmt::format("[finish] speech transcript ready in {}ms provider={} chars={} words={}",
                                 ms_since(call_start), meta.provider, result->transcript.size(), meta.word_count));
  return result;
}

support::Result<DictationTranscript> DictationSttDispatcher::meeting_path(std::string_view wav,
                                                                          std::string_view language) {
  // The reason is handed on unchanged as the error, before any audio is copied or a task queued.
  if (auto reason = deps_.meeting_asr_unavailable_reason()) return std::unexpected(std::move(*reason));
  const support::SteadyTime path_start = deps_.clock->now();
  std::string owned_wav(wav);
  std::string owned_language(language);
  // Read before the task is queued and captured by value, so a later change of the recommendation
  // cannot switch the engine for this recording.
  const bool use_nemotron = deps_.recommended_model_is_nemotron();

  // The task owns copies of the audio and language but holds deps_ by reference, so this
  // dispatcher must outlive it; the join below keeps the call here until the task is done.
  auto task =
      deps_.blocking_pool->spawn([&deps = deps_, wav = std::move(owned_wav), language = std::move(owned_language),
                                  use_nemotron]() -> support::Result<MeetingOutput> {
        if (use_nemotron) {
          TRY_ASSIGN(NemotronTranscript heard, deps.run_nemotron(NemotronVariant::Q4, wav, language));
          // When Nemotron reports no language, the requested one is recorded in its place.
          return MeetingOutput{std::move(heard.text), heard.language.value_or(language), std::string(kMeetingQ4Label),
                               heard.elapsed_ms, "local_nemotron"};
        }
        TRY_ASSIGN(asr_core::LocalAsrOutput out, deps.route_local_asr(wav, language));
        return MeetingOutput{std::move(out.transcript), std::move(out.language), std::move(out.model), out.total_ms,
                             "local_whisper"};
      });
  auto joined = task.join();
  // Two layers of failure: this one is the task itself breaking down, while the line after it
  // passes on an error the recogniser returned.
  if (!joined) return std::unexpected(fmt::format("meeting local speech worker failed: {}", joined.error().display()));
  TRY_ASSIGN(MeetingOutput out, std::move(*joined));

  support::log::info(kTarget, "[dictation_stt] local meeting ASR complete",
                     {{"total_ms", std::to_string(out.total_ms)}, {"model", out.model}});
  DictationTranscript done;
  done.transcript = std::move(out.transcript);
  done.meta.provider = std::move(out.provider);
  done.meta.path = "meeting_local_batch";
  done.meta.model = std::move(out.model);
  done.meta.languages = {std::move(out.language)};
  // Time since the path began includes waiting for a pool thread. The larger figure is kept, so
  // the duration is never below what the engine reported: 900 ms elapsed and 850 ms reported gives
  // 900.
  done.meta.duration_ms = std::max(ms_since(path_start), out.total_ms);
  done.meta.origin = TranscriptOrigin::MeetingLocal;
  return done;
}

// The requested language is only logged here; the request itself carries just the client and the
// audio.
support::Result<DictationTranscript> DictationSttDispatcher::cloud_path(
    std::string_view wav, std::optional<std::span<const float>> conditioned, std::string_view language) {
  std::string upload;
  // Samples conditioned during recording spare a second decoding. An empty span is treated like
  // none, and the WAV is decoded instead.
  if (conditioned && !conditioned->empty()) {
    upload = encode_pcm16_wav(*conditioned);
  } else {
    auto samples = deps_.decode_wav(wav);
    if (!samples) return std::unexpected(samples.error().display());
    upload = encode_pcm16_wav(*samples);
  }
  TRY_ASSIGN(std::shared_ptr<const asr_cloud::DeepInfraClient> client, deps_.cloud_client());

  const support::SteadyTime request_start = deps_.clock->now();
  asr_cloud::TranscribeResult reply = deps_.send_cloud(*client, upload);
  // Only a transient error earns the second attempt, which reuses the same encoded audio; any
  // other error goes straight back to the user.
  if (!reply && reply.error().is_transient()) {
    deps_.clock->sleep_for(kCloudRetryPause);
    reply = deps_.send_cloud(*client, upload);
  }
  if (!reply) return std::unexpected(reply.error().display());

  std::string transcript(support::trim(reply->text));
  std::optional<std::string> detected;
  // A blank language counts as unreported, which leaves the metadata's language list untouched.
  if (reply->language && !support::trim(*reply->language).empty()) detected = *reply->language;
  const double audio_secs = reply->input_length_ms ? static_cast<double>(*reply->input_length_ms) / 1000.0 : 0.0;
  // Counted from before the first attempt, so after a retry it covers both requests and the pause
  // between them, but not the encoding.
  const std::uint64_t latency_ms = ms_since(request_start);

  support::log::info(kProviderTarget, "[dictation_stt] DeepInfra transcription complete",
                     {{"latency_ms", std::to_string(latency_ms)},
                      {"audio_secs", seconds_text(audio_secs)},
                      {"detected_language", detected.value_or("unreported")},
                      {"requested_language", std::string(language)},
                      {"forced_language", std::string(asr_cloud::kDeepInfraLanguage)},
                      {"transport", "http-batch"},
                      {"conditioned", "true"},
                      {"model", std::string(asr_cloud::kDeepInfraModel)}});
  // Tested after the log entry, so a reply without speech still leaves its latency in the log. The
  // text was trimmed above, so white space alone counts as no speech.
  if (transcript.empty()) return std::unexpected(std::string(kNoSpeechSentence));

  DictationTranscript done;
  done.transcript = std::move(transcript);
  done.meta.provider = "deepinfra";
  done.meta.path = "http_batch";
  done.meta.model = fmt::format("deepinfra:{}", asr_cloud::kDeepInfraModel);
  if (detected) done.meta.languages = {std::move(*detected)};
  done.meta.duration_ms = latency_ms;
  done.meta.origin = TranscriptOrigin::DictationHosted;
  return done;
}

support::Result<DictationTranscript> DictationSttDispatcher::nemotron_path(std::string_view wav,
                                                                           std::string_view language) {
  // Checked before queueing, so a missing model is reported at once without using a pool thread.
  if (!deps_.selected_nemotron_installed()) return std::unexpected(std::string(kNemotronNotInstalledSentence));
  auto task = deps_.blocking_pool->spawn([&deps = deps_, wav = std::string(wav),
                                          language = std::string(language)]() -> support::Result<NemotronTranscript> {
    // Read when the task runs, not when it is queued, so the wait for a thread cannot leave it
    // with an outdated variant; a selection cleared meanwhile ends in an error.
    std::optional<NemotronVariant> variant = deps.selected_nemotron_variant();
    if (!variant) return std::unexpected(std::string(kNemotronNotSelectedSentence));
    return deps.run_nemotron(*variant, wav, language);
  });
  auto joined = task.join();
  if (!joined) return std::unexpected(fmt::format("Nemotron speech worker failed: {}", joined.error().display()));
  TRY_ASSIGN(NemotronTranscript heard, std::move(*joined));

  // Labelled by the selection as it stands now; Q8 unless it names Q4.
  const NemotronVariant labelled = deps_.selected_nemotron_variant().value_or(NemotronVariant::Q8);
  const NemotronFile& file = nemotron_file(labelled);
  support::log::info(kOnDeviceTarget, "[dictation_stt] Nemotron local ASR complete",
                     {{"duration_ms", std::to_string(heard.elapsed_ms)},
                      {"language", heard.language.value_or("unreported")},
                      {"model", std::string(file.display_name)}});
  DictationTranscript done;
  done.transcript = std::move(heard.text);
  done.meta.provider = "local_nemotron";
  done.meta.path = "local_batch";
  done.meta.model = fmt::format("local:{}", file.file_name);
  // Unlike the meeting path, an unreported language is left out and not replaced by the requested
  // one.
  if (heard.language) done.meta.languages = {std::move(*heard.language)};
  done.meta.duration_ms = heard.elapsed_ms;
  done.meta.origin = TranscriptOrigin::DictationLocal;
  return done;
}

support::Result<DictationTranscript> DictationSttDispatcher::whisper_path(std::string_view wav,
                                                                          std::string_view language) {
  // The last path has no further fallback: without a model the user is told to download one.
  if (!deps_.local_whisper_model_present()) return std::unexpected(std::string(kLocalModelRequiredSentence));
  const support::SteadyTime path_start = deps_.clock->now();
  // As in the other local paths, the audio is copied for the task while deps_ is only referenced,
  // which the join makes possible.
  auto task = deps_.blocking_pool->spawn([&deps = deps_, wav = std::string(wav), language = std::string(language)]() {
    return deps.route_local_asr(wav, language);
  });
  auto joined = task.join();
  if (!joined) return std::unexpected(fmt::format("local speech worker failed: {}", joined.error().display()));
  TRY_ASSIGN(asr_core::LocalAsrOutput out, std::move(*joined));

  support::log::info(kOnDeviceTarget, "[dictation_stt] local ASR complete",
                     {{"total_ms", std::to_string(out.total_ms)},
                      {"queue_wait_ms", std::to_string(out.queue_wait_ms)},
                      {"load_ms", std::to_string(out.load_ms)},
                      {"inference_ms", std::to_string(out.inference_ms)},
                      {"model", out.model}});
  DictationTranscript done;
  done.transcript = std::move(out.transcript);
  done.meta.provider = "local_whisper";
  done.meta.path = "local_batch";
  done.meta.model = std::move(out.model);
  done.meta.languages = {std::move(out.language)};
  // The same rule as for meetings: the longer of the elapsed time and the engine's own total.
  done.meta.duration_ms = std::max(ms_since(path_start), out.total_ms);
  done.meta.origin = TranscriptOrigin::DictationLocal;
  return done;
}

}  // namespace hesk::stt
