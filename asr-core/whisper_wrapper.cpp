/*
 * Runs speech recognition through whisper.cpp: a slot holds one loaded model, each pass gets its
 * own decoding parameters, and the returned segments are joined into one transcript.
 * transcribe_with_retry is the whole path: it loads the configured model when the slot holds a
 * different one, decodes, and in the realtime profile decodes once more with the full window when
 * the text looks stuck in a repetition. transcribe_pcm refuses to run without a context, so
 * load_whisper_model has to succeed first. Loading, freeing and decoding go through
 * WhisperLibrary, and processor counts and the environment come from DecodeHost, so a caller can
 * substitute both.
 */
#include "asr-core/whisper_wrapper.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "core/script/devanagari.h"
#include "speech-engine/core/unicode/codepoint_flags.h"
#include "support/base/text.h"
#include "support/base/utf8.h"
#include "support/log/log.h"
#include "whisper.h"

namespace asr_core {
namespace {

constexpr std::string_view kTarget = "asr_core::whisper";
constexpr float kSampleRate = 16000.0f;
constexpr float kShortClipLimitSecs = 28.0f;
// The encoder window of 1500 frames spans 30 seconds, so one second of audio is 50 frames.
constexpr int kFullWindowFrames = 1500;
// Floor for a shortened window; by the formula in short_clip_audio_ctx, clips up to about 12.8 s
// end up here.
constexpr int kMinShortWindowFrames = 768;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Paths compared as their components, so "a//b", "a/./b" and "a/b/" all name "a/b".
std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  bool first = true;
  for (const auto& part : path) {
    const std::string& text = part.native();
    // A trailing slash yields an empty component, which is dropped. A leading "." is kept, so
    // "./a" and "a" count as different paths. ".." and symbolic links are not resolved, as nothing
    // here touches the disk.
    bool keep = !text.empty() && (text != "." || first);
    if (keep) parts.push_back(text);
    first = false;
  }
  return parts;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

// Marks have to count: transcript_words trims words with this test, and a Hindi word ending in a
// vowel sign would otherwise lose it.
bool alphanumeric(char32_t c) {
  // Letters, numbers and the combining marks that belong to letters in scripts such as Devanagari.
  auto flags = transcribe::unicode::codepoint_flags(static_cast<std::uint32_t>(c)) & transcribe::unicode::UC_CLASS_MASK;
  return flags == transcribe::unicode::UC_LETTER || flags == transcribe::unicode::UC_NUMBER ||
         flags == transcribe::unicode::UC_MARK;
}

char32_t to_lower(char32_t c) {
  // Created once, on first use, and passed explicitly to towlower_l, so the result doesn't depend
  // on the locale the process has set. If it can't be created, only ASCII letters are lowered and
  // other characters pass through unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (utf8 == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

// Decodes UTF-8 into code points. A malformed sequence becomes U+FFFD instead of failing, and the
// loop moves on by the length the decoder reports.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    auto step = support::decode_utf8_at(text, at);
    out.push_back(step.scalar.value_or(U'\uFFFD'));
    at += step.length;
  }
  return out;
}

// Counts distinct (package, core) pairs from sysfs. Hardware threads of one core share a pair, so
// 4 cores with 8 threads give 4. Returns 0 when the topology can't be read, which
// whisper_thread_count takes as "unknown".
unsigned linux_physical_cores() {
  std::set<std::pair<std::string, std::string>> cores;
  unsigned online = std::thread::hardware_concurrency();
  // CPU numbers can have gaps, for instance when some are offline, so the scan goes to four times
  // the online count (8 online: cpu0 to cpu31) and skips missing entries instead of stopping at
  // the first.
  for (unsigned cpu = 0; cpu < std::max(online, 1u) * 4 && cpu < 4096; ++cpu) {
    std::string base = fmt::format("/sys/devices/system/cpu/cpu{}/topology/", cpu);
    std::ifstream package(base + "physical_package_id");
    std::ifstream core(base + "core_id");
    if (!package || !core) continue;
    std::string package_id, core_id;
    package >> package_id;
    core >> core_id;
    cores.emplace(package_id, core_id);
  }
  return static_cast<unsigned>(cores.size());
}

class RealWhisperLibrary : public WhisperLibrary {
 public:
  whisper_context* load(const std::string& path, bool use_gpu, int gpu_device, std::string& error) override {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = use_gpu;
    params.gpu_device = gpu_device;
    params.flash_attn = false;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_aheads = whisper_aheads{0, nullptr};
    params.dtw_mem_size = std::size_t{128} << 20;
    // The context is made without a decoding state; decode allocates one for each pass and frees
    // it afterwards, so passes share the model but not their working buffers.
    whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
    if (context == nullptr) error = fmt::format("failed to initialize whisper context from {}", path);
    return context;
  }
  void free(whisper_context* context) override { whisper_free(context); }
  // Sets state_failed only when the state can't be allocated and otherwise leaves it alone, so the
  // caller must start it at false. The state is freed on both the failure and the success path
  // after that.
  support::Result<std::vector<std::optional<std::string>>> decode(whisper_context* context,
                                                                  const whisper_full_params& params,
                                                                  std::span<const float> pcm,
                                                                  bool& state_failed) override {
    whisper_state* state = whisper_init_state(context);
    if (state == nullptr) {
      state_failed = true;
      return std::unexpected(std::string("failed to allocate a decoding state"));
    }
    int status = whisper_full_with_state(context, state, params, pcm.data(), static_cast<int>(pcm.size()));
    if (status != 0) {
      whisper_free_state(state);
      return std::unexpected(fmt::format("whisper_full failed with status {}", status));
    }
    std::vector<std::optional<std::string>> segments;
    int count = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < count; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state, i);
      // The text pointer belongs to the state, so it is copied before the state is freed. A null
      // text is kept as an empty optional and skipped by the caller.
      segments.push_back(text ? std::optional<std::string>(text) : std::nullopt);
    }
    whisper_free_state(state);
    return segments;
  }
};

}  // namespace

DecodeHost default_decode_host() {
  DecodeHost host;
  host.physical_cores = linux_physical_cores;
  host.available_parallelism = [] { return std::thread::hardware_concurrency(); };
  return host;
}

std::shared_ptr<WhisperLibrary> real_whisper_library() { return std::make_shared<RealWhisperLibrary>(); }

// A valid override in the environment wins and is not capped; otherwise the profile decides. This
// runs on every pass, so the host's counters are asked again each time.
int whisper_thread_count(DecodeProfile profile, const DecodeHost& host) {
  if (auto value = host.env.get(kWhisperThreadsVariable)) {
    std::string_view text = support::trim(*value);
    // from_chars rejects a leading plus sign, so one is removed first: "+6" gives 6. Text such as
    // "0", "-2", "4x" or a number too large for 32 bits fails the test below and falls through to
    // the profile's default.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int32_t parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty() && text.front() != '-' &&
        parsed > 0) {
      return parsed;
    }
  }
  if (profile == DecodeProfile::Realtime) {
    // Either counter may be unset or return 0. Physical cores are preferred, then the logical
    // count, and the clamp turns a remaining 0 into 1 thread and 12 cores into 8.
    unsigned cores = host.physical_cores ? host.physical_cores() : 0;
    if (cores == 0) cores = host.available_parallelism ? host.available_parallelism() : 0;
    return static_cast<int>(std::clamp(cores, 1u, 8u));
  }
  // Other profiles use logical processors: 16 give 6, 2 give 2, and an unknown count gives 4.
  unsigned available = host.available_parallelism ? host.available_parallelism() : 0;
  if (available == 0) return 4;
  return static_cast<int>(std::min(available, 6u));
}

// Splits at Unicode white space, trims non-alphanumeric characters from both ends and lowers the
// case, so "Yes," and "yes" compare equal. Punctuation inside a word stays ("don't"), and a piece
// with no letter, number or mark yields no word.
std::vector<std::string> transcript_words(std::string_view text) {
  std::vector<std::string> words;
  std::vector<char32_t> current;
  auto finish = [&] {
    auto first = std::find_if(current.begin(), current.end(), alphanumeric);
    // base() of the reverse match points one past the last alphanumeric character. With no match
    // at all, first is the end and last the beginning, so the test below rejects the piece.
    auto last = std::find_if(current.rbegin(), current.rend(), alphanumeric).base();
    if (first < last) {
      std::string word;
      for (auto it = first; it != last; ++it) support::append_utf8(word, to_lower(*it));
      words.push_back(std::move(word));
    }
    current.clear();
  };
  for (char32_t c : scalars(text)) {
    if (support::is_unicode_white_space(c)) {
      finish();
    } else {
      current.push_back(c);
    }
  }
  // The last word usually has no white space after it, so it has to be closed here.
  finish();
  return words;
}

// Detects a decoder caught in a loop: four equal words in a row, or one word making up more than
// 60% of the text. Under 8 words it reports false, since short speech such as "no no no no" may be
// genuine.
bool looks_degenerate(std::string_view text) {
  std::vector<std::string> words = transcript_words(text);
  if (words.size() < 8) return false;
  std::size_t run = 1;
  for (std::size_t i = 1; i < words.size(); ++i) {
    run = words[i] == words[i - 1] ? run + 1 : 1;
    if (run >= 4) return true;
  }
  std::map<std::string, std::size_t> counts;
  std::size_t highest = 0;
  for (const auto& word : words) highest = std::max(highest, ++counts[word]);
  // Integer form of the 60% test, and strict: of 10 words, 7 equal ones trigger it (70 > 60) but 6
  // do not (60 > 60).
  return highest * 10 > words.size() * 6;
}

// Encoder window for a clip: 50 frames per second plus 128 spare, rounded up to a multiple of 64.
// 20 s gives 1000 + 128 = 1128, rounded to 1152; 5 s gives 384, raised to 768. A result of 0 means
// the full window: 27 s gives 1478, rounded to 1536, which exceeds 1499.
int short_clip_audio_ctx(float clip_secs) {
  float frames = std::ceil(((clip_secs / 30.0f) * 1500.0f + 128.0f) / 64.0f) * 64.0f;
  int window = 0;
  // Converting NaN or a float too large for int is undefined behaviour, so both are handled before
  // the cast. NaN ends at the 768 floor, a huge length at the full window.
  if (std::isnan(frames)) {
    window = 0;
  } else if (frames >= static_cast<float>(std::numeric_limits<int>::max())) {
    window = std::numeric_limits<int>::max();
  } else {
    window = static_cast<int>(frames);
  }
  if (window > kFullWindowFrames - 1) return 0;
  return std::max(window, kMinShortWindowFrames);
}

// Only "en" and "english", in any ASCII case and with surrounding space, select English; every
// other setting, an empty one included, decodes as Hindi.
std::string decode_language(std::string_view configured) {
  std::string lower = support::to_ascii_lower(support::trim(configured));
  return lower == "en" || lower == "english" ? "en" : "hi";
}

WhisperModelSlot::WhisperModelSlot(ComputeDevice device, RealtimeSampling sampling, DecodeHost host,
                                   std::shared_ptr<WhisperLibrary> library)
    : device_(device), sampling_(sampling), host_(std::move(host)), library_(std::move(library)) {}

WhisperModelSlot::~WhisperModelSlot() { release(); }

// Drops only the slot's own reference. The context is freed when the last holder lets go, which
// may be a pass in transcribe_pcm.
void WhisperModelSlot::release() {
  path_.reset();
  context_.reset();
}

std::expected<std::uint64_t, AsrError> WhisperModelSlot::load_whisper_model(const DictationLocalAsrConfig& config) {
  // Returns 0 milliseconds when the model is already loaded. Only the path is compared, not the
  // file's contents.
  if (context_ && path_ && same_path(*path_, config.model)) return 0;
  // The old model goes before the new one loads, so the slot never holds two at once. If any later
  // step fails, the slot stays empty and the next call tries again.
  release();
  const std::string& path = config.model.native();
  if (!support::is_valid_utf8(path)) return std::unexpected(AsrError::model_load("model path is not valid UTF-8"));
  auto start = std::chrono::steady_clock::now();
  support::log::info(kTarget, "[asr-core] loading whisper model", {{"model", path}, {"device", debug(device_)}});
  // The library receives a C string, which would end at the NUL and name a different file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(AsrError::model_load("model path contains a NUL byte"));
  }
  std::string error;
  whisper_context* raw = library_->load(path, device_.use_gpu(), static_cast<int>(device_.gpu_device()), error);
  if (raw == nullptr) return std::unexpected(AsrError::model_load(error));
  // A pass still running keeps the context alive after the slot lets go of it.
  std::weak_ptr<WhisperLibrary> library = library_;
  context_ = std::shared_ptr<whisper_context>(raw, [library](whisper_context* context) {
    if (auto owner = library.lock()) owner->free(context);
  });
  // Recorded only after a successful load, so a stored path always goes with a stored context.
  path_ = config.model;
  std::uint64_t load_ms = elapsed_ms(start);
  support::log::info(kTarget, "[asr-core] model loaded", {{"model", path}, {"load_ms", std::to_string(load_ms)}});
  return load_ms;
}

std::expected<std::string, AsrError> WhisperModelSlot::transcribe_pcm(std::span<const float> pcm,
                                                                      const DictationLocalAsrConfig& config,
                                                                      DecodeProfile profile, bool full_window) {
  if (!context_) return std::unexpected(AsrError::inference("model not loaded"));
  // This copy keeps the context alive until the pass ends, even if the slot releases or replaces
  // its model meanwhile.
  std::shared_ptr<whisper_context> context = context_;
  const bool realtime = profile == DecodeProfile::Realtime;
  const float clip_secs = static_cast<float>(pcm.size()) / kSampleRate;

  whisper_full_params params;
  // The non-realtime profile searches with 5 beams. Realtime uses 2 beams on a GPU when sampling
  // goes by device; otherwise it is greedy, with best_of 5 on the CPU by device, or 1 for any
  // other sampling setting.
  if (!realtime) {
    params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.beam_search.beam_size = 5;
    params.beam_search.patience = -1.0f;
  } else if (sampling_ == RealtimeSampling::ByDevice && device_.is_gpu()) {
    params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.beam_search.beam_size = 2;
    params.beam_search.patience = -1.0f;
  } else {
    params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = sampling_ == RealtimeSampling::ByDevice ? 5 : 1;
  }
  const std::string language = decode_language(config.language);
  const int threads = whisper_thread_count(profile, host_);
  params.n_threads = threads;
  params.n_max_text_ctx = config.max_context_tokens;
  params.translate = false;
  params.no_timestamps = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.suppress_nst = config.suppress_non_speech;
  params.temperature = 0.0f;
  // When a decode fails the quality thresholds, whisper.cpp retries at a higher temperature: 0.0,
  // 0.2, 0.4 and so on up to 1.0. A step of 0 leaves the single attempt at 0.0.
  params.temperature_inc = config.no_fallback ? 0.0f : 0.2f;
  // Thresholds that aren't configured keep the library's defaults.
  if (config.entropy_threshold) params.entropy_thold = *config.entropy_threshold;
  if (config.logprob_threshold) params.logprob_thold = *config.logprob_threshold;
  if (config.no_speech_threshold) params.no_speech_thold = *config.no_speech_threshold;
  // params stores raw pointers, not copies. The language string, the prompt in config and vad_path
  // must therefore all outlive the decode call below.
  params.language = language.c_str();
  params.detect_language = false;
  // A prompt with a NUL byte would be cut short by the C interface: leave it out entirely.
  if (config.prompt && config.prompt->find('\0') == std::string::npos) params.initial_prompt = config.prompt->c_str();

  int audio_ctx = 0;
  // Only a realtime first pass may shorten the window. The 28 s limit is an outer bound:
  // short_clip_audio_ctx already returns 0 from about 26.9 s on.
  if (realtime && !full_window && clip_secs <= kShortClipLimitSecs) audio_ctx = short_clip_audio_ctx(clip_secs);
  params.audio_ctx = audio_ctx;
  // A shortened window is meant to cover the whole clip in one go, so it yields one segment and
  // takes no text context from earlier decoding. With the full window, no_context keeps its
  // default.
  params.single_segment = audio_ctx != 0;
  if (audio_ctx != 0) params.no_context = true;

  // Declared outside the block because params keeps a pointer into it until decode returns.
  std::string vad_path;
  // Voice detection is optional: a model path that isn't valid UTF-8 turns it off without an
  // error, whereas the same defect in the speech model's path fails the load.
  if (config.vad_model && support::is_valid_utf8(config.vad_model->native())) {
    vad_path = config.vad_model->native();
    params.vad = true;
    params.vad_model_path = vad_path.c_str();
    params.vad_params.threshold = config.vad_threshold;
    params.vad_params.min_speech_duration_ms = 250;
    params.vad_params.min_silence_duration_ms = config.vad_min_silence_ms;
    // Effectively no upper limit, so long speech is not split merely for its length.
    params.vad_params.max_speech_duration_s = std::numeric_limits<float>::max();
    params.vad_params.speech_pad_ms = config.vad_speech_pad_ms;
    params.vad_params.samples_overlap = 0.1f;
  }

  support::log::info(kTarget, "[asr-core] decode pass",
                     {{"profile", std::string(display(profile))},
                      {"clip_secs", fmt::format("{}", clip_secs)},
                      {"audio_ctx", std::to_string(audio_ctx)},
                      {"threads", std::to_string(threads)}});

  bool state_failed = false;
  auto segments = library_->decode(context.get(), params, pcm, state_failed);
  if (!segments) {
    return std::unexpected(AsrError::inference(state_failed ? "create state: " + segments.error() : segments.error()));
  }
  std::string joined;
  for (const auto& segment : *segments) {
    if (!segment) continue;
    // Segment text may contain broken UTF-8, so it is repaired before trimming and joining. Blank
    // segments are skipped, which keeps double spaces out of the result.
    std::string text = support::from_utf8_lossy(*segment);
    std::string_view trimmed = support::trim(text);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(trimmed);
  }
  if (config.romanize && hesk::core::contains_devanagari(joined)) joined = hesk::core::romanize_devanagari(joined);
  std::string_view result = support::trim(joined);
  // Success always carries text: if every segment was null or blank, the caller gets an error
  // instead of an empty string.
  if (result.empty()) return std::unexpected(AsrError::no_transcript());
  return std::string(result);
}

std::expected<WhisperTranscription, AsrError> WhisperModelSlot::transcribe_with_retry(
    std::span<const float> pcm, const DictationLocalAsrConfig& config) {
  // Checked before loading, so an empty recording never costs a model load.
  if (pcm.empty()) return std::unexpected(AsrError::empty_audio());
  TRY_ASSIGN(std::uint64_t load_ms, load_whisper_model(config));
  DecodeProfile profile = decode_profile_from_env(host_.env);
  // Started after the load, so the reported decode time excludes load_ms but includes a retry.
  auto start = std::chrono::steady_clock::now();
  TRY_ASSIGN(std::string text, transcribe_pcm(pcm, config, profile, false));
  // Other profiles already decode with the full window, so repeating them would change nothing.
  // The second text is accepted without another check, which limits a call to two passes; if the
  // second pass fails, the call fails too.
  if (profile == DecodeProfile::Realtime && looks_degenerate(text)) {
    support::log::warn(kTarget, "[asr-core] realtime decode looks degenerate; retrying with full window",
                       {{"preview", support::cut_to_bytes(text, 80)}});
    TRY_ASSIGN(text, transcribe_pcm(pcm, config, DecodeProfile::Realtime, true));
  }
  return WhisperTranscription{std::move(text), load_ms, elapsed_ms(start)};
}

}  // namespace asr_core
