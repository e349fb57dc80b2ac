/*
 * Turns mono samples into a band-major matrix of log-mel energies. The constructor validates the
 * configuration and precomputes the window, filterbank, band spans and FFT tables; compute then
 * only reads that state. compute settles the frame count first, lets workers fill disjoint frame
 * ranges of one shared buffer, and normalises after they have finished, because normalisation
 * needs whole rows. A rejected configuration leaves the plan null, which compute answers with 1.
 */
#include "speech-engine/core/features/log_mel_features.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "speech-engine/core/features/detail/log_mel_normalize.h"
#include "speech-engine/core/features/detail/log_mel_plan.h"
#include "speech-engine/core/features/detail/padded_signal.h"
#include "speech-engine/core/features/mel_filterbank.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/threads/detail/worker_group.h"
#include "speech-engine/core/threads/thread_count.h"

namespace transcribe {
namespace {

// Refuse filterbanks above this many weights (1 GiB) instead of failing an allocation later.
constexpr std::size_t kMaxFilterbankWeights = std::size_t{1} << 28;
// Added to band energies before the natural log when no clamp is configured (2^-24).
constexpr double kLogOffset = 5.960464477539063e-8;
// Energies below this count as 1e-10, so the log10 modes bottom out at -10 and silence does not
// reach log(0).
constexpr double kLog10Floor = 1e-10;
constexpr double kInvLn10 = 0.43429448190325182765;  // 1 / ln(10)

// The match is exact, so "None" with a capital also selects reflect.
detail::PadMode pad_mode_of(const std::string& text) {
  if (text == "none") return detail::PadMode::none;
  if (text == "constant") return detail::PadMode::constant;
  return detail::PadMode::reflect;
}

// The result also decides which logarithm log_energy takes and whether compute needs a second
// frame to drop.
detail::Normalize normalize_of(const std::string& text) {
  if (text == "per_utterance") return detail::Normalize::per_utterance;
  if (text == "global") return detail::Normalize::global;
  if (text == "none") return detail::Normalize::none;
  return detail::Normalize::per_feature;
}

// Why the configuration cannot make a front end, or nullptr when it can.
const char* config_problem(const MelFrontendConfig& c) {
  // The order matters: n_fft and num_mels are known to be positive before they are cast to size_t
  // below, where a negative value would turn into a huge one.
  if (c.n_fft < 1) return "n_fft must be at least 1";
  if (c.hop_length < 1) return "hop_length must be at least 1";
  if (c.win_length < 1 || c.win_length > c.n_fft) return "win_length must lie between 1 and n_fft";
  if (c.num_mels < 1) return "num_mels must be at least 1";
  // The defaults give 128 x 257 = 32896 weights. An n_fft of 2^30 has 2^29 + 1 bins and is over
  // the limit with a single band.
  const std::size_t weights = static_cast<std::size_t>(c.num_mels) * static_cast<std::size_t>(c.n_fft / 2 + 1);
  if (weights > kMaxFilterbankWeights) return "filterbank too large";
  if (!c.mel_filterbank.empty()) {
    // A bank with more values than needed passes; the constructor copies the leading rows.
    if (c.mel_filterbank.size() < weights) return "mel_filterbank holds fewer than num_mels x (n_fft/2+1) values";
  } else {
    // The rate and the limits matter only for the built-in bank, so they go unchecked when the
    // model brings its own.
    if (c.sample_rate < 1) return "sample_rate must be at least 1";
    // Equal limits are refused too: they would give bands of zero width, and the filterbank code
    // divides by those widths.
    if (!std::isfinite(c.f_min) || !std::isfinite(c.f_max) || !(c.f_max > c.f_min)) {
      return "f_max must be above f_min";
    }
  }
  return nullptr;
}

// The result has n_fft entries with zeros outside the window's span, so a whole frame can be
// multiplied by it without knowing the offset.
std::vector<double> make_window(const MelFrontendConfig& c, detail::PadMode pad_mode) {
  std::vector<double> window(static_cast<std::size_t>(c.n_fft), 0.0);
  if (!c.window_samples.empty()) {
    // A model's own window starts the frame when frames are not centred.
    const int offset = pad_mode == detail::PadMode::none ? 0 : (c.n_fft - c.win_length) / 2;
    // Surplus model samples are dropped, and a window that is too short leaves the rest of its
    // span at zero.
    const std::size_t count = std::min(static_cast<std::size_t>(c.win_length), c.window_samples.size());
    for (std::size_t i = 0; i < count; ++i) window[offset + i] = c.window_samples[i];
    return window;
  }
  // Unlike a model's own window, the Hann window is centred in every padding mode: 400 samples in
  // a frame of 512 start at 56.
  const int offset = (c.n_fft - c.win_length) / 2;
  // The symmetric form divides by one less so that its last sample returns to 0. Length 4 periodic
  // gives 0, 0.5, 1, 0.5; length 5 symmetric gives 0, 0.5, 1, 0.5, 0.
  const int period = c.window == "hann_periodic" ? c.win_length : c.win_length - 1;
  for (int i = 0; i < c.win_length; ++i) {
    // A one-sample symmetric window has no period; it is the single value 1.
    window[static_cast<std::size_t>(offset + i)] =
        period == 0 ? 1.0 : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / period);
  }
  return window;
}

// Trims the zero weights at both ends of each row so that the frame loop visits few bins per band.
// Zeros inside a span stay in it. A row of nothing but zeros gives begin == end == n_freq, and its
// energy sum is then 0.
std::vector<detail::BandSpan> band_spans(const std::vector<float>& filterbank, int bands, int n_freq) {
  std::vector<detail::BandSpan> spans;
  spans.reserve(static_cast<std::size_t>(bands));
  for (int j = 0; j < bands; ++j) {
    const float* row = filterbank.data() + static_cast<std::size_t>(j) * n_freq;
    std::size_t begin = 0;
    std::size_t end = static_cast<std::size_t>(n_freq);
    while (begin < end && row[begin] == 0.0f) ++begin;
    while (end > begin && row[end - 1] == 0.0f) --end;
    spans.push_back({begin, end});
  }
  return spans;
}

// The per-utterance and global modes take log10 above a fixed floor and ignore clamp_min; the
// other two take the natural log.
double log_energy(const detail::MelFrontendPlan& plan, double clamp_min, double s) {
  if (plan.normalize == detail::Normalize::per_utterance || plan.normalize == detail::Normalize::global) {
    // ln(x) / ln(10) in double precision is within a double ulp or two of log10, far below the
    // float result's precision, at half the cost of glibc's log10.
    return std::log(std::max(kLog10Floor, s)) * kInvLn10;
  }
  // The clamp replaces the offset rather than adding to it. For zero energy a clamp of 1e-3 gives
  // about -6.91, while the offset alone gives ln(2^-24), about -16.64.
  if (clamp_min > 0.0) return std::log(std::max(clamp_min, s));
  return std::log(s + kLogOffset);
}

// Frames [first, last) into `log_mel` (band-major, `frames` per row). Each frame goes through the
// same steps whichever worker takes it, so the result does not depend on the split.
template <typename T>
void compute_frames(const detail::MelFrontendPlan& plan, const detail::RealFftPlan<T>& fft, const T* window,
                    const std::vector<float>& filterbank, double clamp_min, const detail::PaddedSignal<T>& signal,
                    std::int64_t first, std::int64_t last, std::int64_t frames, float* log_mel) {
  // The scratch buffers and the workspace belong to this call, so concurrent workers share nothing
  // they write to except separate elements of log_mel.
  std::vector<T> frame(static_cast<std::size_t>(plan.n_fft));
  std::vector<float> power(static_cast<std::size_t>(plan.n_freq));
  auto workspace = fft.make_workspace();
  for (std::int64_t i = first; i < last; ++i) {
    // Frame i starts at i * hop in the padded signal; with n_fft / 2 samples of padding on the
    // left it is centred on input sample i * hop.
    signal.windowed_frame(static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(plan.hop), plan.n_fft, window,
                          frame.data());
    fft.power_spectrum(frame.data(), power.data(), workspace);
    for (int j = 0; j < plan.num_mels; ++j) {
      const detail::BandSpan span = plan.band_spans[static_cast<std::size_t>(j)];
      const float* weights = filterbank.data() + static_cast<std::size_t>(j) * plan.n_freq;
      double s = 0.0;
      for (std::size_t k = span.begin; k < span.end; ++k) {
        s += static_cast<double>(weights[k]) * static_cast<double>(power[k]);
      }
      // One frame writes one value into each band row, so consecutive writes lie `frames` elements
      // apart.
      log_mel[j * frames + i] = static_cast<float>(log_energy(plan, clamp_min, s));
    }
  }
}

}  // namespace

MelFrontend::MelFrontend(MelFrontendConfig config) : config_(std::move(config)) {
  if (const char* problem = config_problem(config_)) {
    // Returning here leaves plan_ null, which is what usable() and compute test, and leaves the
    // window and filterbank empty.
    transcribe_log(TRANSCRIBE_LOG_ERROR, "MelFrontend: %s", problem);
    return;
  }
  auto plan = std::make_shared<detail::MelFrontendPlan>();
  plan->pad_mode = pad_mode_of(config_.pad_mode);
  plan->normalize = normalize_of(config_.normalize);
  plan->n_fft = config_.n_fft;
  plan->hop = config_.hop_length;
  plan->win_length = config_.win_length;
  plan->num_mels = config_.num_mels;
  plan->n_freq = config_.n_fft / 2 + 1;
  n_freq_ = plan->n_freq;

  window_ = make_window(config_, plan->pad_mode);
  if (!config_.mel_filterbank.empty()) {
    // Takes exactly num_mels x n_freq values; config_problem has already made sure that the
    // model's bank holds that many.
    filterbank_.assign(config_.mel_filterbank.begin(),
                       config_.mel_filterbank.begin() + static_cast<std::ptrdiff_t>(config_.num_mels) * n_freq_);
  } else {
    transcribe_mel_filterbank(config_.sample_rate, config_.n_fft, config_.num_mels, config_.f_min, config_.f_max,
                              filterbank_);
  }
  // Needs the final weights, so it must come after either way of filling filterbank_.
  plan->band_spans = band_spans(filterbank_, plan->num_mels, plan->n_freq);

  // True for a power of two: 512 & 511 is 0, while 400 & 399 is 384. Powers of two are transformed
  // in double precision, other lengths in single.
  plan->double_precision = (config_.n_fft & (config_.n_fft - 1)) == 0;
  if (plan->double_precision) {
    plan->fft_double.emplace(config_.n_fft);
  } else {
    plan->fft_single.emplace(config_.n_fft);
    // compute_frames wants window and frame in the same type, so the single-precision path gets
    // its own copy; window_ stays in double for window().
    plan->window_single.assign(window_.begin(), window_.end());
  }
  // Published last, once complete; from here on the plan is const.
  plan_ = std::move(plan);
}

int MelFrontend::compute(const float* samples, std::uint64_t n_samples, std::vector<float>& out,
                         std::int32_t& out_n_mels, std::int32_t& out_n_frames, std::int32_t n_threads) const {
  if (samples == nullptr || plan_ == nullptr) return 1;
  const detail::MelFrontendPlan& plan = *plan_;
  const std::uint64_t n = n_samples;
  const std::uint64_t pad = static_cast<std::uint64_t>(plan.n_fft / 2);
  const std::uint64_t hop = static_cast<std::uint64_t>(plan.hop);
  const std::uint64_t win = static_cast<std::uint64_t>(plan.win_length);

  std::uint64_t frames = 0;
  if (plan.pad_mode == detail::PadMode::none) {
    // The comparison comes first because the unsigned subtraction would wrap. The count depends on
    // win_length, not n_fft: 560 samples with a window of 400 and a hop of 160 give 2 frames.
    frames = n < win ? 0 : (n - win) / hop + 1;
    if (frames < 1) return 1;
  } else {
    // One frame at sample 0 and one more per full hop: 480000 samples at hop 160 give 3001. Input
    // shorter than one hop has a single frame and is refused.
    frames = n / hop + 1;
    if (frames < 2) return 1;
    // Mirroring pad samples around the edge sample takes pad + 1 samples, so n_fft 400 needs 201.
    if (plan.pad_mode == detail::PadMode::reflect && n < pad + 1) return 1;
  }
  const bool drops_last =
      plan.normalize == detail::Normalize::per_utterance || plan.normalize == detail::Normalize::global;
  // These modes hand out one frame fewer than is computed, so a lone frame would leave nothing.
  // This matters without padding; the padded modes already need two frames.
  if (drops_last && frames < 2) return 1;
  // The frame count is handed out as a 32-bit value.
  if (frames > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return 1;
  const std::int64_t frame_count = static_cast<std::int64_t>(frames);

  // An explicit request may exceed kMaxAutoThreads; that bound applies to the automatic choice.
  std::int64_t workers = n_threads > 0 ? n_threads : transcribe_clamp_n_threads(kMaxAutoThreads);
  if (workers > frame_count) workers = std::max<std::int64_t>(frame_count, 1);

  // Left uninitialised: every element is written by exactly one worker, and first touching the
  // pages there spreads that cost over the workers.
  const std::size_t values = static_cast<std::size_t>(plan.num_mels) * static_cast<std::size_t>(frame_count);
  const std::unique_ptr<float[]> log_mel(new float[values]);
  const std::uint64_t left = plan.pad_mode == detail::PadMode::none ? 0 : pad;
  const std::uint64_t right = plan.pad_mode == detail::PadMode::reflect ? pad : 0;
  const double clamp_min = config_.log_clamp_min;
  const auto run_share = [&](int worker) {
    // Contiguous blocks of frames: each worker writes its own stretch of every band row.
    const std::int64_t first = frame_count * worker / workers;
    // A block ends where the next begins, by the same formula, so no frame is skipped or done
    // twice: 10 frames over 3 workers split at 3 and 6.
    const std::int64_t last = frame_count * (worker + 1) / workers;
    if (plan.double_precision) {
      const detail::PaddedSignal<double> signal(samples, n, config_.pre_emphasis, plan.pad_mode, left, right);
      compute_frames(plan, *plan.fft_double, window_.data(), filterbank_, clamp_min, signal, first, last, frame_count,
                     log_mel.get());
    } else {
      const detail::PaddedSignal<float> signal(samples, n, config_.pre_emphasis, plan.pad_mode, left, right);
      compute_frames(plan, *plan.fft_single, plan.window_single.data(), filterbank_, clamp_min, signal, first, last,
                     frame_count, log_mel.get());
    }
  };
  detail::run_on_workers(static_cast<int>(workers), run_share);

  // May shorten the rows. The copy below takes num_mels x frames_out contiguous values, so the
  // rows must be packed to frames_out when this returns.
  const std::int64_t frames_out =
      detail::normalize_log_mel(plan, config_.global_log_mel_max, log_mel.get(), frame_count, n);
  // Reuses the caller's buffer when it is large enough.
  out.assign(log_mel.get(),
             log_mel.get() + static_cast<std::size_t>(plan.num_mels) * static_cast<std::size_t>(frames_out));
  out_n_mels = plan.num_mels;
  out_n_frames = static_cast<std::int32_t>(frames_out);
  return 0;
}

}  // namespace transcribe
