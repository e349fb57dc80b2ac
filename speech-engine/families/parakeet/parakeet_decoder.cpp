/*
 * Turns encoder frames into tokens on the host, driving ggml step graphs for the transducer heads
 * and a plain matrix product for the CTC head. init_decoder copies and size-checks the weights
 * first; the decode functions then only read the decoder. For a transducer, a TransducerRun
 * projects all frames once, after which an iteration scores one frame against the predictor
 * output, and the result decides whether a token is emitted and how far time moves. The streaming
 * decode shares its loop with the offline RNN-T decode but carries predictor state and last token
 * from chunk to chunk.
 */
#include "speech-engine/families/parakeet/parakeet_decoder.h"

#include "speech-engine/blocks/decoding/ctc_greedy.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/milliseconds.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/core/threads/thread_count.h"
#include "speech-engine/families/parakeet/parakeet_model.h"

#include <cmath>
#include <string>
#include <utility>

namespace transcribe::parakeet {
namespace {

constexpr int kLogDebug = 4;

// False covers both a failed read and a wrong element count, and no message is logged here for the
// size case.
bool copy_checked(const ggml_tensor* tensor, std::vector<float>& out, std::size_t expected) {
  return read_tensor_to_f32(tensor, out) && out.size() == expected;
}

// What one transducer loop measured, for the debug line.
struct LoopTimes {
  // All four are microseconds from ggml_time_us; the step times add up over the whole loop and are
  // converted by ms() only when logged.
  std::int64_t enc_proj = 0;
  std::int64_t pred = 0;
  std::int64_t joint = 0;
  std::int64_t conf = 0;
};

// The transducer loops share their set-up: arguments, step graphs, the encoder projection.
class TransducerRun {
 public:
  // Keeps a reference and a bare pointer, so the decoder and the label text must both outlive the
  // run.
  TransducerRun(const ParakeetDecoder& decoder, const char* label) : decoder_(decoder), label_(label) {}

  // Must succeed before predict or joint is called: it builds the step graphs and fills enc_proj_.
  // Projecting every frame here, once, lets the loop visit the same frame several times at the
  // cost of the joint step alone.
  transcribe_status setup(const float* frames, std::int32_t n_frames, std::int32_t d_model, std::int32_t n_threads) {
    if (!graphs_.build(decoder_.predictor, decoder_.joint, resolve_n_threads(n_threads))) {
      return fail(TRANSCRIBE_ERR_BACKEND, "parakeet decoder: ggml decode graph build failed");
    }
    const std::int64_t start = ggml_time_us();
    if (!graphs_.project_encoder(frames, n_frames, d_model, enc_proj_)) {
      return fail(TRANSCRIBE_ERR_BACKEND, "%s: enc_proj graph failed", label_);
    }
    times.enc_proj = ggml_time_us() - start;
    return TRANSCRIBE_OK;
  }

  // The predictor step from `current` with `last` into `next`; false after a message.
  bool predict(std::int32_t last, const PredictorState& current, PredictorState& next) {
    const std::int64_t start = ggml_time_us();
    const bool ok = graphs_.run_predictor(last, current, next);
    times.pred += ggml_time_us() - start;
    if (!ok) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: predictor step failed", label_);
    return ok;
  }

  // Scores frame t against the predictor output g and leaves the result in `logits`, replacing the
  // previous step's. The frame's row starts at t * joint_dim, so t = 3 with joint_dim = 640 reads
  // from float 1920; t must stay below the n_frames given to setup.
  bool joint(std::int32_t t, const std::vector<float>& g) {
    const std::int64_t start = ggml_time_us();
    const bool ok =
        graphs_.run_joint(enc_proj_.data() + static_cast<std::size_t>(t) * decoder_.joint.joint_dim, g, logits);
    times.joint += ggml_time_us() - start;
    if (!ok) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: joint step failed", label_);
    return ok;
  }

  // Rates the latest joint step, so it has to run before the next joint call overwrites `logits`.
  // Only the first `vocab` logits count; the duration logits that follow them in a TDT head are
  // left out of the entropy.
  float confidence() {
    const std::int64_t start = ggml_time_us();
    const float c = token_confidence(logits.data(), decoder_.predictor.vocab, scratch_);
    times.conf += ggml_time_us() - start;
    return c;
  }

  // Call it after the first predictor and joint steps and before the next ones, since it reads the
  // embedding scratch and the logits those steps left behind. `next` must be the state that
  // predictor step produced, not yet swapped away.
  void dump_first_step(const PredictorState& next) const {
    if (!transcribe_dump_enabled()) return;
    const std::int64_t h = decoder_.predictor.hidden;
    const std::vector<float>& x = graphs_.embedding_scratch();
    dump_host_f32("dec.embed.0", x.data(), h, &h, 1, "decoder.embed");
    for (std::size_t l = 0; l < next.h.size(); ++l) {
      const std::string hn = "dec.lstm." + std::to_string(l) + ".h.0";
      const std::string cn = "dec.lstm." + std::to_string(l) + ".c.0";
      dump_host_f32(hn.c_str(), next.h[l].data(), h, &h, 1, "decoder.lstm");
      dump_host_f32(cn.c_str(), next.c[l].data(), h, &h, 1, "decoder.lstm");
    }
    const std::int64_t n = decoder_.joint.n_out;
    dump_host_f32("dec.joint.0", logits.data(), n, &n, 1, "decoder.joint");
  }

  LoopTimes times;
  std::vector<float> logits;

 private:
  const ParakeetDecoder& decoder_;
  const char* label_;
  TransducerGraphs graphs_;
  std::vector<float> enc_proj_;
  std::vector<float> scratch_;
};

// Null or empty input is refused without a message, a width mismatch with one. The width check
// matters because the frames arrive as a bare pointer: the decode functions step through them in
// units of d_model.
transcribe_status check_args(const ParakeetDecoder& decoder, const float* frames, std::int32_t n_frames,
                             std::int32_t d_model, const char* label) {
  if (frames == nullptr || n_frames < 1 || d_model < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int32_t expected = decoder.kind == kHeadCtc ? decoder.ctc_d_enc : decoder.joint.enc_dim;
  if (d_model != expected) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s: enc d_model mismatch (got %d, expected %d)", label, d_model,
                expected);
  }
  return TRANSCRIBE_OK;
}

// The RNN-T loop, shared by the offline decode and the stream. Answers whether the frames were
// all consumed; false when the cap stopped it first or a step failed (`step_failed`).
struct RnntOutcome {
  // `completed` and `step_failed` are separate because the callers treat them differently: a
  // failed step has already been logged, while a loop stopped by the cap still needs its message.
  // Both are false in that second case.
  std::int64_t iterations = 0;
  bool completed = false;
  bool step_failed = false;
};

// `current` is the predictor state before last_token has been fed in, and `next` the state after
// it. The joint sees `next`; emitting a token makes `next` the new `current`. On return `current`
// and `last_token` therefore form a matching pair from which another call can continue.
RnntOutcome rnnt_loop(const ParakeetDecoder& decoder, TransducerRun& run, std::int32_t n_frames,
                      PredictorState& current, std::int32_t& last_token, std::int32_t frame_offset, bool dump,
                      std::vector<EmittedToken>& out) {
  PredictorState next;
  reset_predictor_state(next, decoder.predictor.hidden > 0 ? static_cast<std::int32_t>(current.h.size()) : 0,
                        decoder.predictor.hidden);
  // Bounds the loop even if the logits never yield a blank: 100 frames allow (100 + 64) * 16 =
  // 2624 iterations.
  const std::int64_t cap = iteration_cap(n_frames);
  const std::int32_t vocab = decoder.predictor.vocab;
  RnntOutcome outcome;
  std::int32_t t = 0;
  std::int32_t n = 0;
  // Set at the start and after each emission. A blank changes neither last_token nor `current`, so
  // `next` stays valid and the predictor step is skipped for the following frame.
  bool need_pred = true;
  while (t < n_frames && outcome.iterations < cap) {
    ++outcome.iterations;
    if (need_pred) {
      if (!run.predict(last_token, current, next)) {
        outcome.step_failed = true;
        return outcome;
      }
      need_pred = false;
    }
    // The joint takes the hidden state of the last LSTM layer, so the predictor needs at least one
    // layer.
    if (!run.joint(t, next.h.back())) {
      outcome.step_failed = true;
      return outcome;
    }
    if (dump && outcome.iterations == 1) run.dump_first_step(next);
    // Only the first `vocab` entries compete, so extra joint outputs can never be picked as a
    // token.
    const std::int32_t k = argmax(run.logits.data(), vocab);
    if (k == decoder.blank) {
      t += 1;
      n = 0;
      continue;
    }
    // The frame is counted from the start of the stream: with frame_offset = 200, a token at t = 5
    // is reported at frame 205. An RNN-T head predicts no duration, hence the fixed 1.
    out.push_back({k, run.confidence(), frame_offset + t, 1});
    last_token = k;
    // Commits the state that led to this token without copying it; the old buffers become the
    // destination of the next predictor step, which need_pred forces before `next` is read again.
    std::swap(current, next);
    need_pred = true;
    n += 1;
    // Stops a frame from emitting forever: with max_symbols = 10 the tenth token in a row on one
    // frame moves time on without a blank. Zero or less turns this off and leaves only the
    // iteration cap.
    if (decoder.max_symbols > 0 && n >= decoder.max_symbols) {
      t += 1;
      n = 0;
    }
  }
  // Reaching the cap on the very iteration that consumed the last frame still decoded everything.
  outcome.completed = t >= n_frames;
  return outcome;
}

void log_rnnt_times(const TransducerRun& run, std::int64_t iterations, std::size_t n_tokens, std::int32_t n_frames,
                    std::int64_t start) {
  transcribe_log(kLogDebug,
                 "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
                 "conf=%.1f ms  total=%.1f ms",
                 static_cast<int>(iterations), static_cast<int>(n_tokens), n_frames, ms(run.times.enc_proj),
                 ms(run.times.pred), ms(run.times.joint), ms(run.times.conf), ms(ggml_time_us() - start));
}

}  // namespace

// Computes the softmax and its entropy H, then returns 1 - H / ln(n). Two equal logits give p =
// 0.5 each and H = ln 2, so the result is 0; when one logit dominates, H nears 0 and the result
// nears 1. `scratch` is resized here and can be reused across calls to save allocations.
float token_confidence(const float* logits, std::int32_t n, std::vector<float>& scratch) {
  // A single class has ln(1) = 0, which would be the divisor below.
  if (n <= 1) return 1.0f;
  const double log_n = std::log(static_cast<double>(n));
  if (log_n <= 0.0) return 1.0f;
  scratch.resize(static_cast<std::size_t>(n));
  float m = logits[0];
  // Subtracting the maximum makes the largest exponential exactly 1, so large logits cannot
  // overflow and `sum` is at least 1 for finite input.
  for (std::int32_t i = 1; i < n; ++i) m = std::max(m, logits[i]);
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    scratch[static_cast<std::size_t>(i)] = std::exp(logits[i] - m);
    sum += scratch[static_cast<std::size_t>(i)];
  }
  const double inv = 1.0 / sum;
  double entropy = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double p = inv * scratch[static_cast<std::size_t>(i)];
    // The small constant keeps the logarithm finite when a probability has underflowed to 0.
    entropy -= p * std::log(p + 1e-10);
  }
  return static_cast<float>(1.0 - entropy / log_n);
}

std::int32_t argmax(const float* row, std::int32_t n) { return decoding::first_argmax(row, n); }

// Fills the CTC fields or the transducer fields according to head_kind, not both. On an error the
// decoder may be left partly filled, so it must not be used unless TRANSCRIBE_OK came back.
transcribe_status init_decoder(const ParakeetModel& model, ParakeetDecoder& d) {
  const ParakeetHParams& h = model.hparams;
  const ParakeetTensors& t = model.tensors;
  d.kind = h.head_kind;
  if (h.head_kind == kHeadCtc) {
    d.n_classes = h.n_classes;
    d.ctc_blank = h.n_classes - 1;
    d.ctc_d_enc = h.d_model;
    // One row of d_model weights per class. decode_ctc indexes row k at k * d_model with no bounds
    // check, so the exact size is settled here.
    const std::size_t weight_size = static_cast<std::size_t>(h.n_classes) * static_cast<std::size_t>(h.d_model);
    if (!read_tensor_to_f32(t.ctc_weight, d.ctc_weight)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (d.ctc_weight.size() != weight_size) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                  d.ctc_weight.size(), weight_size);
    }
    if (!read_tensor_to_f32(t.ctc_bias, d.ctc_bias)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (d.ctc_bias.size() != static_cast<std::size_t>(h.n_classes)) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet decoder: head.ctc.bias size %zu != n_classes %d",
                  d.ctc_bias.size(), h.n_classes);
    }
    // An empty table marks a head without predicted durations; decode_tdt rejects it.
    d.durations.clear();
    d.max_symbols = 0;
    d.blank = h.n_classes - 1;
    return TRANSCRIBE_OK;
  }

  const std::size_t hid = static_cast<std::size_t>(h.pred_hidden);
  PredictorWeights& p = d.predictor;
  p.hidden = h.pred_hidden;
  p.vocab = h.pred_vocab;
  if (!read_tensor_to_f32(t.pred_embed, p.embedding)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // One row of pred_hidden floats for each vocabulary entry, the blank included, as it is the last
  // entry.
  if (p.embedding.size() != static_cast<std::size_t>(h.pred_vocab) * hid) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                p.embedding.size(), static_cast<std::size_t>(h.pred_vocab) * hid);
  }
  p.layers = std::vector<LstmLayerWeights>(static_cast<std::size_t>(h.pred_layers));
  for (std::size_t j = 0; j < p.layers.size(); ++j) {
    LstmLayerWeights& layer = p.layers[j];
    if (!read_tensor_to_f32(t.lstm[j].wx, layer.wx) || !read_tensor_to_f32(t.lstm[j].wh, layer.wh)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Both matrices hold the four LSTM gates stacked, each hid by hid: hid = 640 needs 640 * 4 *
    // 640 = 1638400 floats. The bias below has one value per gate and unit, so 2560.
    if (layer.wx.size() != hid * 4 * hid || layer.wh.size() != hid * 4 * hid) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", j);
    }
    if (!read_tensor_to_f32(t.lstm[j].bias, layer.bias)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (layer.bias.size() != 4 * hid) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet decoder: pred.lstm.%zu bias wrong size", j);
    }
  }
  // Comes after the loop because it works from the host copies, which must all be present and of
  // the right size by then.
  if (!build_predictor_weights(p)) {
    return fail(TRANSCRIBE_ERR_BACKEND, "parakeet decoder: predictor ggml weight build failed");
  }

  JointWeights& j = d.joint;
  j.enc_dim = h.d_model;
  j.pred_dim = h.pred_hidden;
  j.joint_dim = h.joint_hidden;
  // Token logits come first and the extra outputs after them, so 1025 tokens with 5 extras give
  // 1030 outputs. decode_tdt reads its duration logits from index pred_vocab on, one per entry of
  // `durations`, so that table must not be longer than the extras.
  j.n_out = h.joint_num_extra_outputs + h.pred_vocab;
  j.activation = h.joint_activation;
  const std::size_t jd = static_cast<std::size_t>(h.joint_hidden);
  if (!copy_checked(t.joint_enc_weight, j.enc_w, static_cast<std::size_t>(h.d_model) * jd) ||
      !copy_checked(t.joint_enc_bias, j.enc_b, jd) || !copy_checked(t.joint_pred_weight, j.pred_w, hid * jd) ||
      !copy_checked(t.joint_pred_bias, j.pred_b, jd) ||
      !copy_checked(t.joint_out_bias, j.out_b, static_cast<std::size_t>(j.n_out))) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Unlike the other joint weights, this one is not copied to a host vector here: the tensor
  // itself goes to build_joint_weights, so its shape is checked instead of an element count.
  if (t.joint_out_weight == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet decoder: joint out_w missing");
  }
  if (t.joint_out_weight->ne[0] != j.joint_dim || t.joint_out_weight->ne[1] != j.n_out) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                static_cast<int>(t.joint_out_weight->ne[0]), static_cast<int>(t.joint_out_weight->ne[1]), j.joint_dim,
                j.n_out);
  }
  if (!build_joint_weights(j, t.joint_out_weight)) {
    return fail(TRANSCRIBE_ERR_BACKEND, "parakeet decoder: joint ggml weight build failed");
  }
  d.durations = h.tdt_durations;
  d.max_symbols = h.max_symbols;
  // The blank is the last vocabulary entry, ahead of any extra outputs.
  d.blank = h.pred_vocab - 1;
  return TRANSCRIBE_OK;
}

// Each iteration picks a token and a duration independently from the same joint output. Blank or
// not, time moves by the duration, and a duration of 0 stays on the frame so that it can emit
// again.
transcribe_status decode_tdt(const ParakeetDecoder& decoder, const float* frames, std::int32_t n_frames,
                             std::int32_t d_model, std::int32_t n_threads, std::vector<EmittedToken>& out) {
  if (transcribe_status s = check_args(decoder, frames, n_frames, d_model, "parakeet decoder"); s != TRANSCRIBE_OK) {
    return s;
  }
  if (decoder.durations.empty()) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet decoder: TDT decode needs a duration table");
  }
  const std::int64_t start = ggml_time_us();
  TransducerRun run(decoder, "parakeet decoder");
  if (transcribe_status s = run.setup(frames, n_frames, d_model, n_threads); s != TRANSCRIBE_OK) {
    return s;
  }
  const std::int32_t hidden = decoder.predictor.hidden;
  const std::int32_t layers = static_cast<std::int32_t>(decoder.predictor.layers.size());
  PredictorState current;
  PredictorState next;
  reset_predictor_state(current, layers, hidden);
  reset_predictor_state(next, layers, hidden);
  const std::int32_t vocab = decoder.predictor.vocab;
  const std::int32_t n_durations = static_cast<std::int32_t>(decoder.durations.size());
  const std::int64_t cap = iteration_cap(n_frames);
  // `out` may already hold tokens from the caller, so the log counts only those added from here.
  const std::size_t first_token = out.size();

  // Means that no token has been emitted yet; the predictor is given this value until the first
  // emission.
  std::int32_t last_token = -1;
  std::int32_t t = 0;
  std::int32_t n = 0;
  std::int64_t it = 0;
  bool need_pred = true;
  while (it < cap) {
    ++it;
    if (need_pred) {
      if (!run.predict(last_token, current, next)) return TRANSCRIBE_ERR_BACKEND;
      need_pred = false;
    }
    if (!run.joint(t, next.h.back())) return TRANSCRIBE_ERR_BACKEND;
    const std::int32_t k = argmax(run.logits.data(), vocab);
    // The second argmax yields a position in the table, not a duration: with durations {0, 1, 2,
    // 4}, position 3 advances 4 frames.
    const std::int32_t d = decoder.durations[static_cast<std::size_t>(argmax(run.logits.data() + vocab, n_durations))];
    if (it == 1) run.dump_first_step(next);
    if (k != decoder.blank) {
      // Must precede the advance of t below, so the token carries the frame that was scored.
      out.push_back({k, run.confidence(), t, d});
      last_token = k;
      std::swap(current, next);
      need_pred = true;
    }
    t += d;
    n += 1;
    // `n` counts consecutive iterations without an advance, blanks included, unlike the RNN-T
    // loop, which counts tokens. Any real advance clears it.
    if (d > 0) {
      n = 0;
    } else if (decoder.max_symbols > 0 && n >= decoder.max_symbols) {
      t += 1;
      n = 0;
    } else if (k == decoder.blank && decoder.max_symbols > 0) {
      // Nothing changes until the frame's symbol budget is spent: skip those iterations at once.
      const std::int64_t remaining = decoder.max_symbols - n;
      // A blank with duration 0 leaves the frame and predictor output unchanged, so the same
      // answer would repeat. With max_symbols = 10 and n = 3, seven more rounds would reach the
      // limit and advance one frame; adding 7 to `it` and 1 to t gives the same result. Near the
      // cap the loop steps normally instead, so the cap still takes effect.
      if (it + remaining < cap) {
        it += remaining;
        t += 1;
        n = 0;
      }
    }
    // A long duration may carry t past the end, hence >= and not equality. The test sits at the
    // bottom because check_args guarantees a first frame.
    if (t >= n_frames) break;
  }
  // The divisor includes the iterations skipped above, so this is an average over counted
  // iterations, not over joint calls.
  const std::int64_t per_iter = it > 0 ? (run.times.pred + run.times.joint) / it : 0;
  transcribe_log(kLogDebug,
                 "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
                 "total=%.1f ms  per_iter=%.0f us",
                 static_cast<int>(it), static_cast<int>(out.size() - first_token), n_frames, ms(run.times.enc_proj),
                 ms(run.times.pred), ms(run.times.joint), ms(run.times.conf), ms(ggml_time_us() - start),
                 static_cast<double>(per_iter));
  // Only a loop stopped before the last frame lost output.
  if (t < n_frames) {
    return fail(TRANSCRIBE_ERR_BACKEND, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
                static_cast<int>(cap));
  }
  return TRANSCRIBE_OK;
}

// Runs the shared loop once from a reset state with frame offset 0 and the first-step dump
// enabled.
transcribe_status decode_rnnt(const ParakeetDecoder& decoder, const float* frames, std::int32_t n_frames,
                              std::int32_t d_model, std::int32_t n_threads, std::vector<EmittedToken>& out) {
  if (transcribe_status s = check_args(decoder, frames, n_frames, d_model, "parakeet decoder (rnnt)");
      s != TRANSCRIBE_OK) {
    return s;
  }
  const std::int64_t start = ggml_time_us();
  TransducerRun run(decoder, "parakeet decoder (rnnt)");
  if (transcribe_status s = run.setup(frames, n_frames, d_model, n_threads); s != TRANSCRIBE_OK) {
    return s;
  }
  PredictorState current;
  reset_predictor_state(current, static_cast<std::int32_t>(decoder.predictor.layers.size()), decoder.predictor.hidden);
  std::int32_t last_token = -1;
  const std::size_t first_token = out.size();
  const RnntOutcome outcome = rnnt_loop(decoder, run, n_frames, current, last_token, 0, true, out);
  // The run has already logged which step failed, so only the status is passed on.
  if (outcome.step_failed) return TRANSCRIBE_ERR_BACKEND;
  log_rnnt_times(run, outcome.iterations, out.size() - first_token, n_frames, start);
  if (!outcome.completed) {
    return fail(TRANSCRIBE_ERR_BACKEND,
                "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
                static_cast<int>(iteration_cap(n_frames)));
  }
  return TRANSCRIBE_OK;
}

transcribe_status decode_rnnt_stream(const ParakeetDecoder& decoder, const float* frames, std::int32_t n_frames,
                                     std::int32_t d_model, PredictorState& state, std::int32_t& last_token,
                                     std::int32_t frame_offset, std::int32_t n_threads,
                                     std::vector<EmittedToken>& out) {
  constexpr char kLabel[] = "parakeet decoder (rnnt-stream)";
  // Repeats part of check_args so that bad arguments are reported ahead of an unsupported head.
  if (frames == nullptr || n_frames < 1 || d_model < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (decoder.kind != kHeadRnnt) {
    return fail(TRANSCRIBE_ERR_NOT_IMPLEMENTED,
                "%s: streaming decode requires an RNN-T head; this model's head is not RNN-T", kLabel);
  }
  if (transcribe_status s = check_args(decoder, frames, n_frames, d_model, kLabel); s != TRANSCRIBE_OK) {
    return s;
  }
  const std::int64_t start = ggml_time_us();
  TransducerRun run(decoder, kLabel);
  if (transcribe_status s = run.setup(frames, n_frames, d_model, n_threads); s != TRANSCRIBE_OK) {
    return s;
  }
  const std::size_t layers = decoder.predictor.layers.size();
  const std::size_t hidden = static_cast<std::size_t>(decoder.predictor.hidden);
  // A state without the right number of layers, or with layers of another width, cannot be
  // continued. It starts afresh, and last_token is reset along with it because the two are only
  // meaningful together.
  bool shaped = state.h.size() == layers && state.c.size() == layers;
  for (std::size_t l = 0; shaped && l < layers; ++l) {
    shaped = state.h[l].size() == hidden && state.c[l].size() == hidden;
  }
  if (!shaped) {
    reset_predictor_state(state, static_cast<std::int32_t>(layers), decoder.predictor.hidden);
    last_token = -1;
  }
  // The loop works on copies, so a failed step or a reached cap does not leave the caller's state
  // halfway through a chunk. Tokens already appended to `out` are not withdrawn.
  PredictorState current = state;
  std::int32_t token = last_token;
  const std::size_t first_token = out.size();
  const RnntOutcome outcome = rnnt_loop(decoder, run, n_frames, current, token, frame_offset, false, out);
  if (outcome.step_failed) return TRANSCRIBE_ERR_BACKEND;
  log_rnnt_times(run, outcome.iterations, out.size() - first_token, n_frames, start);
  if (!outcome.completed) {
    return fail(TRANSCRIBE_ERR_BACKEND, "%s: hit iteration cap (%d)", kLabel,
                static_cast<int>(iteration_cap(n_frames)));
  }
  // Both are committed together. `current` does not yet include `token`; the next chunk opens with
  // a predictor step that feeds it in, so no predictor output needs to be stored between chunks.
  state = std::move(current);
  last_token = token;
  return TRANSCRIBE_OK;
}

// Computes W * x + b for every frame on the CPU, turns each row into log-probabilities, and lets
// ctc_greedy_collapse choose the emissions. No ggml graph is involved.
transcribe_status decode_ctc(const ParakeetDecoder& decoder, const float* frames, std::int32_t n_frames,
                             std::int32_t d_model, std::int32_t n_threads, std::vector<EmittedToken>& out) {
  if (transcribe_status s = check_args(decoder, frames, n_frames, d_model, "parakeet decoder (ctc)");
      s != TRANSCRIBE_OK) {
    return s;
  }
  const std::int64_t start = ggml_time_us();
  const std::size_t classes = static_cast<std::size_t>(decoder.n_classes);
  const std::size_t width = static_cast<std::size_t>(d_model);
  std::vector<float> logprobs(static_cast<std::size_t>(n_frames) * classes, 0.0f);
  // Frames can run in parallel because each call writes only row t of logprobs, which is allocated
  // in full beforehand.
  transcribe_parallel_for(n_frames, resolve_n_threads(n_threads), [&](int t) {
    const float* x = frames + static_cast<std::size_t>(t) * width;
    float* row = logprobs.data() + static_cast<std::size_t>(t) * classes;
    for (std::size_t k = 0; k < classes; ++k) {
      const float* w = decoder.ctc_weight.data() + k * width;
      float sum = 0.0f;
      for (std::size_t i = 0; i < width; ++i) sum += w[i] * x[i];
      row[k] = sum + decoder.ctc_bias[k];
    }
    return true;
  });
  const std::int64_t proj_us = ggml_time_us() - start;
  for (std::int32_t t = 0; t < n_frames; ++t) {
    float* row = logprobs.data() + static_cast<std::size_t>(t) * classes;
    float m = row[0];
    for (std::size_t k = 1; k < classes; ++k) m = std::max(m, row[k]);
    double sum = 0.0;
    for (std::size_t k = 0; k < classes; ++k) sum += std::exp(static_cast<double>(row[k] - m));
    // This is the log of the summed exponentials, with the maximum taken out first to avoid
    // overflow. For a row {0, 0}, sum = 2 and shift = 0.693, so both entries become -0.693, which
    // is a probability of 0.5.
    const float shift = static_cast<float>(std::log(sum)) + m;
    for (std::size_t k = 0; k < classes; ++k) row[k] -= shift;
  }
  if (transcribe_dump_enabled()) {
    // Two views of one buffer: the first frame alone as a vector, then all frames with the frame
    // axis listed first.
    const std::int64_t one[1] = {decoder.n_classes};
    const std::int64_t all[2] = {n_frames, decoder.n_classes};
    dump_host_f32("dec.ctc.logprobs.0", logprobs.data(), decoder.n_classes, one, 1, "decoder.ctc.logprobs.0");
    dump_host_f32("dec.ctc.logprobs", logprobs.data(), static_cast<std::int64_t>(logprobs.size()), all, 2,
                  "decoder.ctc.logprobs");
  }
  std::vector<decoding::CtcEmission> emissions;
  decoding::ctc_greedy_collapse(logprobs.data(), n_frames, decoder.n_classes, decoder.ctc_blank, emissions);
  for (const decoding::CtcEmission& e : emissions) {
    const float* row = logprobs.data() + static_cast<std::size_t>(e.frame) * classes;
    // The confidence here is the probability of the class at its frame, not the entropy measure of
    // the transducer loops, so values from the two kinds of head are not on the same scale. A
    // log-probability of -0.105 gives about 0.9.
    out.push_back({e.id, std::exp(row[e.id]), e.frame, 1});
  }
  const int emitted = static_cast<int>(emissions.size());
  transcribe_log(kLogDebug, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", n_frames, ms(proj_us), emitted);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
