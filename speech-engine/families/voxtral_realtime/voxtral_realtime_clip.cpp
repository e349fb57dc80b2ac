/*
 * Turns one clip into text: the samples are framed with silence, made into mel features and
 * encoded to audio rows as wide as the decoder, and a decoder then emits one token per position
 * while it is fed the audio row of that position. The phases share the session's audio rows, delay
 * scales, KV cache, graph context and scheduler. Their order matters: audio rows and scales must
 * be ready before the prefill, and the prefill must fill the cache before decoding goes on. Each
 * new graph takes over the scheduler, so results are copied to host memory first.
 */
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_clip.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/voxtral_realtime/detail/graph_helpers.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_ada.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_decoder_graph.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_encoder_graph.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace transcribe::voxtral_realtime {
namespace {

constexpr std::size_t kEncoderCtxMib = 64;
constexpr std::size_t kPrefillCtxMib = 64;
constexpr std::size_t kStepCtxMib = 128;
constexpr std::size_t kDumpCtxMib = 256;
constexpr std::int32_t kFirstCachePositions = 2048;
// The draft of a position the history cannot guess.
constexpr std::int32_t kFallbackDraft = 32;
// The fill of the teacher-forced dump pass when the file names none.
constexpr std::int32_t kTeacherFill = 11;

std::vector<std::int32_t> iota(std::int32_t from, std::int32_t n) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Rows [first, first + n) of the audio tokens.
const float* audio_rows(const Session& s, std::int32_t first) {
  // Points into s.audio, so the pointer is good only until that vector is resized or assigned
  // again. The caller must keep the rows in range.
  return s.audio.data() + static_cast<std::size_t>(first) * static_cast<std::size_t>(s.realtime().hparams.dec_hidden);
}

std::size_t row_bytes(const HParams& h, std::int32_t n) {
  // Widened before multiplying, so that long clips do not overflow 32 bits.
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(h.dec_hidden) * sizeof(float);
}

transcribe_status reset_ctx(Session& s, std::size_t mib) {
  if (transcribe_reset_graph_ctx(&s, mib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  return TRANSCRIBE_OK;
}

// The reset drops the allocation of the previous graph, whose tensors must not be read after this.
// Inputs can be written only once this has returned true.
bool allocate(Session& s, ggml_cgraph* graph) {
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, graph);
}

// Leaves n_audio rows of dec_hidden floats in s.audio, replacing those of an earlier clip. The
// decoder phases upload their audio input from this host copy, so they do not depend on the
// encoder graph.
transcribe_status encode(Session& s, const Model& m, std::int32_t bins, std::int32_t frames, std::int32_t& n_audio) {
  const HParams& h = m.hparams;
  if (transcribe_status status = reset_ctx(s, kEncoderCtxMib); status != TRANSCRIBE_OK) return status;
  const EncoderGraph g = encoder(s.graph_ctx, m.weights, h, frames, s.enc_flash);
  if (g.graph == nullptr || g.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate(s, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
  }
  std::vector<float> features(static_cast<std::size_t>(bins) * static_cast<std::size_t>(frames));
  frame_major(s.mel, bins, frames, 0, frames, features.data());
  ggml_backend_tensor_set(g.mel_in, features.data(), 0, features.size() * sizeof(float));
  const std::vector<std::int32_t> positions = iota(0, g.n_enc);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  const std::vector<ggml_fp16_t> mask = sliding_window_mask(g.n_enc, h.enc_sliding_window);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  if (!compute(s, g.graph)) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run: encoder compute failed");
  // The dumps read graph tensors, so they must come after the computation and before another graph
  // is allocated.
  if (transcribe_dump_enabled()) {
    for (std::size_t i = 0; i < g.layer_outputs.size(); ++i) {
      dump_tensor(("enc.block." + std::to_string(i) + ".out").c_str(), g.layer_outputs[i], "enc.block");
    }
    dump_tensor("enc.embedder.out", g.embed_out, "enc");
    dump_tensor("enc.out", g.enc_out, "enc");
    dump_tensor("proj.out", g.proj_dump, "proj");
  }
  n_audio = g.n_tokens;
  s.audio.assign(static_cast<std::size_t>(n_audio) * static_cast<std::size_t>(h.dec_hidden), 0.0f);
  ggml_backend_tensor_get(g.proj_out, s.audio.data(), 0, s.audio.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Feeds the prompt together with audio rows 0 to P - 1 in one causal pass, which fills the first P
// cache positions. The prediction after the last prompt position becomes `first`, the token both
// decoders start from. s.audio must hold at least P rows, which run_clip has checked.
transcribe_status prefill_prompt(Session& s, const Model& m, const std::vector<std::int32_t>& prompt,
                                 std::int32_t& first) {
  const HParams& h = m.hparams;
  const auto P = static_cast<std::int32_t>(prompt.size());
  if (transcribe_status status = reset_ctx(s, kPrefillCtxMib); status != TRANSCRIBE_OK) return status;
  const PrefillGraph g = prefill(s.graph_ctx, m.weights, h, s.kv, s.ada_scale, s.dec_flash, P, false);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate(s, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime run: prefill graph allocation failed \xE2\x80\x94 out of memory.");
  }
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(std::int32_t));
  ggml_backend_tensor_set(g.audio, audio_rows(s, 0), 0, row_bytes(h, P));
  const std::vector<std::int32_t> positions = iota(0, P);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  const std::vector<ggml_fp16_t> mask = causal_lm::causal_mask_f16(P);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  if (!compute(s, g.graph)) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run: prefill compute failed");
  // P positions are now filled, and decoding goes on at position P.
  s.kv.counters = {P, P};
  // Room for a single position: the graph was built without the logits of all positions, which
  // only the dump pass asks for.
  std::vector<float> logits(static_cast<std::size_t>(h.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  first = causal_lm::host_argmax(logits.data(), h.vocab_size);
  return TRANSCRIBE_OK;
}

// Greedy decoding with one graph run per token, from position P until the end token or the last
// audio token. It builds in the context that run_clip has just reset, and `output` must already
// hold the first token.
transcribe_status step_decode(Session& s, const Model& m, std::int32_t P, std::int32_t n_audio,
                              std::vector<std::int32_t>& output) {
  const HParams& h = m.hparams;
  const StepGraph g = step(s.graph_ctx, m.weights, h, s.kv, s.ada_scale, s.dec_flash, n_audio);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate(s, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime run: step graph allocation failed \xE2\x80\x94 out of memory.");
  }
  transcribe_set_n_threads(s.sched, s.n_threads);
  causal_lm::GreedyConfig config;
  config.start_position = P;
  config.n_kv = n_audio;
  config.eos_id = h.eos_id;
  // In effect no limit: the number of audio tokens bounds the length, not a count of generated
  // tokens.
  config.budget = std::numeric_limits<std::int32_t>::max();
  config.abort_each_step = true;
  config.compute_failed = "voxtral_realtime run: step compute failed (%d)";
  // The audio row changes with every position, so it is uploaded before each step.
  config.before_step = [&](std::int32_t p) { ggml_backend_tensor_set(g.audio, audio_rows(s, p), 0, row_bytes(h, 1)); };
  const causal_lm::StepGraphIO io{g.input_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
  return causal_lm::greedy_decode(s, s.sched, io, config, s.kv, output, nullptr);
}

// Checks several guessed tokens in one graph run. Each pass feeds the current token and K drafts
// copied from the history, then keeps the model's own predictions as long as the drafts before
// them were right. Wrong drafts cost speed, not correctness, because only predictions are written
// to `output`, never drafts. Like step_decode it needs a reset graph context and the first token
// in `output`.
transcribe_status speculative_decode(Session& s, const Model& m, const std::vector<std::int32_t>& prompt,
                                     std::int32_t n_audio, std::int32_t K, std::vector<std::int32_t>& output) {
  const HParams& h = m.hparams;
  // The current token plus K drafts. The graph has this fixed width and is reused for every pass.
  const std::int32_t T_v = K + 1;
  // Rows n_audio .. n_audio + K - 1 exist for the drafts past the last audio token.
  s.audio.resize(s.audio.size() + static_cast<std::size_t>(K) * static_cast<std::size_t>(h.dec_hidden), 0.0f);
  const VerifyGraph g = verify(s.graph_ctx, m.weights, h, s.kv, s.ada_scale, s.dec_flash, T_v, n_audio);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate(s, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime run: verify graph allocation failed \xE2\x80\x94 out of memory.");
  }
  // The loop hands the graph straight to the scheduler, so the thread count is set once
  // beforehand.
  transcribe_set_n_threads(s.sched, s.n_threads);
  // The index in `history` is the position in the sequence. At the top of each pass `cur` is the
  // last entry and p its index.
  std::vector<std::int32_t> history = prompt;
  history.push_back(output.front());
  std::unordered_map<std::int32_t, std::int32_t> last_seen;
  // Maps a token to a position where it occurred. Later entries overwrite earlier ones, so a token
  // repeated through the prompt ends up at P - 1.
  for (std::size_t i = 0; i < prompt.size(); ++i) last_seen[prompt[i]] = static_cast<std::int32_t>(i);

  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  std::vector<std::int32_t> ids(static_cast<std::size_t>(T_v));
  std::vector<std::int32_t> positions(static_cast<std::size_t>(T_v));
  std::vector<std::int64_t> rows(static_cast<std::size_t>(T_v));
  std::vector<std::int32_t> predicted(static_cast<std::size_t>(T_v));
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(n_audio) * static_cast<std::size_t>(T_v));
  std::int32_t cur = output.front();
  auto p = static_cast<std::int32_t>(prompt.size());
  // Position p needs an audio row of its own, so decoding stops once p reaches n_audio.
  while (p < n_audio && cur != h.eos_id) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    const auto found = last_seen.find(cur);
    const std::int32_t q = found != last_seen.end() ? found->second : -1;
    ids[0] = cur;
    // The drafts are the tokens that followed position q. With q = 40 and a history of 42 tokens,
    // the first draft is history[41] and the rest are the fallback. Unknown tokens get fallbacks
    // only, as the graph always needs K drafts.
    for (std::int32_t j = 0; j < K; ++j) {
      const std::int64_t at = std::int64_t{q} + 1 + j;
      ids[static_cast<std::size_t>(j) + 1] = q >= 0 && at < static_cast<std::int64_t>(history.size())
                                                 ? history[static_cast<std::size_t>(at)]
                                                 : kFallbackDraft;
    }
    for (std::int32_t r = 0; r < T_v; ++r) {
      positions[static_cast<std::size_t>(r)] = p + r;
      rows[static_cast<std::size_t>(r)] = p + r;
      // Each row sees the positions up to its own, within the n_audio columns of the mask. With
      // n_audio = 100, p = 97 and K = 3 the last open columns are 97, 98, 99 and 99. Cache rows
      // left by rejected drafts do no harm: the next pass starts at or before them and writes them
      // again.
      const std::int32_t last_open = std::min(n_audio - 1, p + r);
      for (std::int32_t c = 0; c < n_audio; ++c) {
        mask[static_cast<std::size_t>(r) * static_cast<std::size_t>(n_audio) + static_cast<std::size_t>(c)] =
            c <= last_open ? open : closed;
      }
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(g.cache_rows, rows.data(), 0, rows.size() * sizeof(std::int64_t));
    ggml_backend_tensor_set(g.audio, audio_rows(s, p), 0, row_bytes(h, T_v));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run: verify compute failed");
    }
    ggml_backend_tensor_get(g.argmax, predicted.data(), 0, predicted.size() * sizeof(std::int32_t));

    // Prediction i is the model's choice after input i, so draft i + 1 is right when it equals
    // prediction i. For inputs 7, 5, 9, 32 and predictions 5, 9, 4, 6 two drafts are accepted. The
    // last condition keeps the tokens committed below within position n_audio.
    std::int32_t accepted = 0;
    while (accepted < K &&
           ids[static_cast<std::size_t>(accepted) + 1] == predicted[static_cast<std::size_t>(accepted)] &&
           p + 2 + accepted <= n_audio) {
      ++accepted;
    }
    bool ended = false;
    std::int32_t committed = 0;
    // Commits one token more than the accepted drafts, since the prediction after the last right
    // input is valid too. In the example above these are 5, 9 and 4. Even with no draft accepted
    // the pass therefore moves on by one token.
    for (std::int32_t k = 0; k <= accepted; ++k) {
      const std::int32_t token = predicted[static_cast<std::size_t>(k)];
      if (p + 1 + k > n_audio) break;
      // Predictions after an end token are dropped, and the end token itself is not added to
      // `output`.
      if (token == h.eos_id) {
        ended = true;
        break;
      }
      history.push_back(token);
      output.push_back(token);
      last_seen[token] = p + 1 + k;
      ++committed;
    }
    // Must follow the loop above. If token 7 at position 40 was followed by another 7 at 41, this
    // sets its entry back to 40, and the next pass drafts history[41], again 7. With 41 the lookup
    // would start past the end of the history.
    last_seen[cur] = p;
    // Without a new token the next pass would repeat this one, so the loop ends here. Normally the
    // cause is an end token as the first prediction.
    if (committed == 0) {
      if (!ended) {
        transcribe_log(TRANSCRIBE_LOG_INFO,
                       "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) \xE2\x80\x94 "
                       "breaking",
                       p, n_audio, predicted[0]);
      }
      break;
    }
    // Restores the rule that p is the index of `cur`, the last entry of the history. That token
    // has been committed but not yet fed to the decoder.
    p = static_cast<std::int32_t>(history.size()) - 1;
    cur = history.back();
    s.kv.counters = {static_cast<std::int32_t>(history.size()), static_cast<std::int32_t>(history.size())};
    if (ended) break;
  }
  return TRANSCRIBE_OK;
}

// Runs the decoder once more over all n_audio positions in a single pass, with the finished
// transcript as input, so that inner tensors can be dumped for the full length. It overwrites the
// cache and the graph context, so it has to come after decoding.
transcribe_status dump_teacher_forced(Session& s, const Model& m, const std::vector<std::int32_t>& prompt,
                                      const std::vector<std::int32_t>& output, std::int32_t n_audio) {
  const HParams& h = m.hparams;
  std::vector<std::int32_t> sequence = prompt;
  sequence.insert(sequence.end(), output.begin(), output.end());
  // Brings the sequence to exactly n_audio tokens, one per audio row. A short transcript is filled
  // up; a longer one is cut, as the last generated token may lie at position n_audio, one past the
  // final row.
  sequence.resize(static_cast<std::size_t>(n_audio), h.teacher_fill_id >= 0 ? h.teacher_fill_id : kTeacherFill);
  // The pass writes the cache from position 0 again, so nothing from the decoding may remain.
  causal_lm::kv_clear(s.kv);
  if (transcribe_status status = reset_ctx(s, kDumpCtxMib); status != TRANSCRIBE_OK) return status;
  const PrefillGraph g = prefill(s.graph_ctx, m.weights, h, s.kv, s.ada_scale, s.dec_flash, n_audio, true);
  if (g.graph == nullptr || g.logits_all == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate(s, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime run: tail-forward graph allocation failed \xE2\x80\x94 out of memory.");
  }
  ggml_backend_tensor_set(g.input_ids, sequence.data(), 0, sequence.size() * sizeof(std::int32_t));
  ggml_backend_tensor_set(g.audio, audio_rows(s, 0), 0, row_bytes(h, n_audio));
  const std::vector<std::int32_t> positions = iota(0, n_audio);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  const std::vector<ggml_fp16_t> mask = causal_lm::causal_mask_f16(n_audio);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  if (!compute(s, g.graph)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run: teacher-forced dump compute failed");
  }
  dump_tensor("dec.token_emb", g.token_emb, "dec");
  dump_tensor("dec.audio_injected", g.audio_injected, "dec");
  dump_tensor("dec.block.0.out", g.block0, "dec");
  if (g.block_mid != nullptr) {
    dump_tensor(("dec.block." + std::to_string(h.dec_n_layers / 2) + ".out").c_str(), g.block_mid, "dec");
  }
  if (g.block_last != nullptr) {
    dump_tensor(("dec.block." + std::to_string(h.dec_n_layers - 1) + ".out").c_str(), g.block_last, "dec");
  }
  dump_tensor("dec.out_before_head", g.out_before_head, "dec");
  std::vector<float> logits(static_cast<std::size_t>(ggml_nelements(g.logits_all)));
  ggml_backend_tensor_get(g.logits_all, logits.data(), 0, logits.size() * sizeof(float));
  const std::int64_t shape[1] = {h.vocab_size};
  const auto P = static_cast<std::int32_t>(prompt.size());
  // Row r holds the prediction for position r + 1, so P - 1 belongs to output[0] and P + 7 to
  // output[8]. A row beyond a short clip is skipped: with P = 40 and n_audio = 45, row 47 is left
  // out.
  const std::pair<std::int32_t, const char*> rows[] = {{P - 1, "dec.logits_raw"}, {P + 7, "dec.logits_raw.gen8"}};
  for (const auto& [row, name] : rows) {
    if (row < 0 || row >= n_audio) continue;
    dump_host_f32(name, logits.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(h.vocab_size),
                  h.vocab_size, shape, 1, "dec");
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Turns the caller's option into the number of drafts per pass. 0 selects plain step decoding, a
// negative value gives the default of 1, and large values are cut to kMaxDrafts. If struct_size is
// below 60 the option is not read at all and the default applies.
std::int32_t draft_count(const transcribe_run_params& params) {
  if (params.struct_size < 60) return 1;
  if (params.family_option == 0) return 0;
  if (params.family_option < 0) return 1;
  return std::min(params.family_option, kMaxDrafts);
}

// Places the clip after kLeftPadTokens tokens of silence and pads the end, so the result is a
// whole number of tokens long. The clip's length is rounded up: with 1280 samples per token, 3000
// samples count as (3000 + 1279) / 1280 = 3 tokens, the last of them ending in 840 zeros.
std::vector<float> framed_clip(const HParams& h, const float* samples, std::int32_t count, std::int32_t delay) {
  const std::int64_t spt = h.samples_per_token();
  const std::int64_t tokens = (std::int64_t{count} + spt - 1) / spt;
  std::vector<float> buffer(static_cast<std::size_t>((kLeftPadTokens + tokens + delay + kRightPadExtra) * spt), 0.0f);
  std::copy_n(samples, count, buffer.begin() + static_cast<std::ptrdiff_t>(kLeftPadTokens * spt));
  return buffer;
}

// One start token, then the same pad token for the left silence and the delay. It uses the same
// kLeftPadTokens and delay as framed_clip, so the two must change together.
std::vector<std::int32_t> prompt_tokens(const Model& model, std::int32_t delay) {
  std::vector<std::int32_t> prompt(static_cast<std::size_t>(1 + kLeftPadTokens + delay), model.controls.streaming_pad);
  prompt[0] = model.controls.bos;
  return prompt;
}

// Runs the phases in order and writes `text` only when all of them have succeeded. A clip whose
// first token is the end token succeeds with no output tokens. Besides the text it leaves the time
// of each phase in the session.
transcribe_status run_clip(Session& s, const Model& m, const float* samples, std::int32_t count, std::int32_t delay,
                           bool dump, std::int32_t drafts, std::string& text) {
  const HParams& h = m.hparams;
  if (!m.frontend) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral_realtime run: model has no MelFrontend");

  // Front end over the framed clip.
  std::int64_t start = ggml_time_us();
  const std::vector<float> framed = framed_clip(h, samples, count, delay);
  std::int32_t bins = 0;
  std::int32_t frames = 0;
  if (const int status = m.frontend->compute(framed.data(), framed.size(), s.mel, bins, frames, s.n_threads);
      status != 0) {
    return fail(static_cast<transcribe_status>(status), "voxtral_realtime run: mel compute failed (%s)",
                transcribe_status_str(static_cast<transcribe_status>(status)));
  }
  // The encoder graph is sized from the model's bin count, while the feature buffer uses the one
  // returned here, so they must agree before anything is uploaded.
  if (bins != h.enc_num_mel_bins) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run: mel bins %d != %d", bins, h.enc_num_mel_bins);
  }
  s.frontend_us = ggml_time_us() - start;
  if (dump) {
    const std::int64_t shape[2] = {bins, frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<std::int64_t>(s.mel.size()), shape, 2, "frontend.mel");
  }
  if (!ensure_sched(s)) return TRANSCRIBE_ERR_GGUF_LOAD;

  // Encoder.
  start = ggml_time_us();
  std::int32_t n_audio = 0;
  if (transcribe_status status = encode(s, m, bins, frames, n_audio); status != TRANSCRIBE_OK) return status;
  s.encode_us = ggml_time_us() - start;

  // Costs nothing when the delay is that of the previous run. Otherwise it takes over the
  // scheduler, which is fine now that the audio rows are in host memory.
  if (transcribe_status status = compute_ada_scales(s, m, delay); status != TRANSCRIBE_OK) return status;
  const std::vector<std::int32_t> prompt = prompt_tokens(m, delay);
  const auto P = static_cast<std::int32_t>(prompt.size());
  // Decoding starts at position P and needs an audio row there, so the prompt must be shorter than
  // the audio.
  if (P >= n_audio) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P,
                n_audio);
  }
  if (std::int64_t{n_audio} + 1 > h.dec_max_position) {
    return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                "transcribe_capabilities.max_audio_ms.",
                n_audio + 1, h.dec_max_position);
  }
  // A verify pass writes rows up to p + K, so the cache holds the drafts past the last position.
  const std::int32_t need = std::max(n_audio + 1, n_audio + drafts);
  // The cache is kept between clips and only replaced when it is too small. For 100 audio tokens,
  // 0 or 1 drafts need 101 positions and 4 drafts need 104.
  if (s.kv.n_ctx < need || s.kv.k == nullptr) {
    const std::int32_t length = causal_lm::power_of_two_cover(need, kFirstCachePositions);
    causal_lm::kv_free(s.kv);
    if (!causal_lm::kv_init(s.kv, m.primary_backend, length, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers,
                            kv_type_for(s.precision))) {
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "voxtral_realtime run: KV cache allocation failed \xE2\x80\x94 out of memory.");
    }
  }

  // Decoder.
  const std::int64_t decode_start = ggml_time_us();
  // A reused cache still holds the previous clip, so it is emptied before the prefill.
  causal_lm::kv_clear(s.kv);
  std::int32_t first = 0;
  if (transcribe_status status = prefill_prompt(s, m, prompt, first); status != TRANSCRIBE_OK) return status;
  std::vector<std::int32_t> output{first};
  // Both decoders build their graph in this context. The prefill graph is no longer needed, as its
  // first token is already in `output`.
  if (transcribe_status status = reset_ctx(s, kStepCtxMib); status != TRANSCRIBE_OK) return status;
  if (first != h.eos_id) {
    const transcribe_status status =
        drafts == 0 ? step_decode(s, m, P, n_audio, output) : speculative_decode(s, m, prompt, n_audio, drafts, output);
    if (status != TRANSCRIBE_OK) return status;
  }
  // The end token, the first one included, is not part of the transcript.
  if (!output.empty() && output.back() == h.eos_id) output.pop_back();
  // Taken before the dump pass, so that the reported decode time does not include it.
  s.decode_us = ggml_time_us() - decode_start;
  if (dump) {
    if (transcribe_status status = dump_teacher_forced(s, m, prompt, output, n_audio); status != TRANSCRIBE_OK) {
      return status;
    }
  }
  text = tokens_to_text(m, output);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
