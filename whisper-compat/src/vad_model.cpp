// The Silero voice-activity file and network. The stateless front (STFT as a convolution,
// magnitude, four convolutions, the recurrent input projection) runs as one ggml graph over many
// chunks at once; the recurrent cell, which needs the previous chunk's state, runs on the host.

#include "whisper-compat/detail/vad_model.h"
#include "whisper-compat/detail/context.h"

#include "ggml-cpu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>

namespace whisper_compat {
namespace {

// Loads a Silero voice-activity network from a file and turns audio into one speech probability
// per 512-sample chunk. load_vad checks the header, derives from it the tensors the file has to
// hold, reads them into one ggml context and copies the recurrent and output weights into host
// vectors. vad_probabilities then sends batches of chunks through front_pass, which builds and
// runs a graph, and feeds the resulting rows in time order to the recurrent cell. The cell's state
// h and c and the list probs live in whisper_vad_context and carry over between calls unless a
// reset is asked for.
constexpr std::uint32_t kMagic = 0x67676d6cu;
constexpr int kPad = 64;
constexpr int kBatchChunks = 256;  // chunks per graph: bounds the compute memory to a few MiB

// The shape and storage type a named tensor must have. ne is in ggml order, fastest-varying
// dimension first.
struct Expected {
  std::vector<std::int64_t> ne;
  ggml_type type;
  bool optional_flat = false;  // a trailing dimension of 1 may be left out
};

// Reads raw host-order values and knows the file's length, so lengths taken from the file can be
// checked before use. It has no destructor: the handle is closed by fail or at the end of
// load_vad.
struct FileReader {
  std::FILE* file = nullptr;
  long size = 0;
  bool read(void* data, std::size_t bytes) { return std::fread(data, 1, bytes, file) == bytes; }
  bool i32(std::int32_t& v) { return read(&v, sizeof v); }
  // Bytes between the current position and the end; it shrinks with every read, so check it right
  // before the read or seek it guards.
  long remaining() const { return size - std::ftell(file); }
};

// Accepts null and a context whose weights were not allocated yet, as load_vad can fail at either
// stage. The weights go first because their pointer is lost with the struct.
void free_context(whisper_vad_context* vctx) {
  if (vctx != nullptr && vctx->weights != nullptr) {
    ggml_free(vctx->weights);
  }
  delete vctx;
}

// The common exit for load errors: logs, closes the file if it was opened, and takes ownership of
// vctx, which is why callers pass vctx.release(). Returning null lets them leave in one statement.
whisper_vad_context* fail(FileReader& reader, whisper_vad_context* vctx, const char* path, const char* why) {
  log_message(GGML_LOG_LEVEL_ERROR, "whisper_vad_init_with_params: failed to load the VAD model '%s': %s\n", path, why);
  if (reader.file != nullptr) {
    std::fclose(reader.file);
  }
  free_context(vctx);
  return nullptr;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// One NaN or infinity in the network makes every probability NaN, which no threshold passes: the
// detector would find no speech in any audio without a word of why.
bool all_finite(const ggml_tensor* t) {
  const auto n = static_cast<std::size_t>(ggml_nelements(t));
  if (t->type == GGML_TYPE_F32) {
    const auto* values = static_cast<const float*>(t->data);
    return std::all_of(values, values + n, [](float v) { return std::isfinite(v); });
  }
  // Expected tensors are either F32 or F16, so what reaches this point is F16 and is widened
  // before the test.
  std::vector<float> values(n);
  ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), values.data(), static_cast<std::int64_t>(n));
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

whisper_vad_context* load_vad(const char* path, const whisper_vad_context_params& params) {
  FileReader r;
  if (path == nullptr || (r.file = std::fopen(path, "rb")) == nullptr) {
    return fail(r, nullptr, path == nullptr ? "" : path, "cannot open the file");
  }
  std::fseek(r.file, 0, SEEK_END);
  r.size = std::ftell(r.file);
  std::fseek(r.file, 0, SEEK_SET);
  auto vctx = std::make_unique<whisper_vad_context>();
  // Brings a zero or negative thread count up to 1 and caps large ones at ggml's limit.
  vctx->n_threads = std::clamp(params.n_threads, 1, GGML_MAX_N_THREADS);
  std::uint32_t magic = 0;
  std::int32_t type_len = 0;
  if (!r.read(&magic, sizeof magic) || magic != kMagic) {
    return fail(r, vctx.release(), path, "bad magic");
  }
  // The type string is skipped, not read. Its length is compared with the remaining bytes first
  // because a seek past the end of a file can succeed.
  if (!r.i32(type_len) || type_len < 0 || type_len > r.remaining() || std::fseek(r.file, type_len, SEEK_CUR) != 0) {
    return fail(r, vctx.release(), path, "bad type string");
  }
  std::int32_t version[3];
  std::int32_t n_context = 0;
  std::int32_t n_layers = 0;
  if (!r.i32(version[0]) || !r.i32(version[1]) || !r.i32(version[2]) || !r.i32(vctx->n_window) || !r.i32(n_context) ||
      !r.i32(n_layers)) {
    return fail(r, vctx.release(), path, "short header");
  }
  if (vctx->n_window != 512 || n_layers != 4) {
    return fail(r, vctx.release(), path, "unsupported window or encoder depth");
  }
  // Per layer: input channels, output channels, kernel width. The kernel must be 3 and the
  // channels at most 4096, which bounds the tensor sizes computed from them.
  std::int32_t layer[4][3];
  for (auto& l : layer) {
    if (!r.i32(l[0]) || !r.i32(l[1]) || !r.i32(l[2]) || l[0] < 1 || l[1] < 1 || l[2] != 3 || l[0] > 4096 ||
        l[1] > 4096) {
      return fail(r, vctx.release(), path, "bad encoder layer sizes");
    }
  }
  std::int32_t lstm_in = 0;
  std::int32_t hidden = 0;
  std::int32_t final_in = 0;
  std::int32_t final_out = 0;
  if (!r.i32(lstm_in) || !r.i32(hidden) || !r.i32(final_in) || !r.i32(final_out)) {
    return fail(r, vctx.release(), path, "short header");
  }
  // The shipped network: a 129-bin magnitude spectrum in, one 128-wide recurrent cell out.
  if (layer[0][0] != 129 || layer[3][1] != lstm_in || lstm_in != 128 || hidden != 128 || final_in != hidden ||
      final_out != 1) {
    return fail(r, vctx.release(), path, "unsupported network sizes");
  }
  // A layer's input channels must equal the previous layer's output channels, or the convolutions
  // in front_pass would not fit together.
  for (int i = 1; i < 4; ++i) {
    if (layer[i][0] != layer[i - 1][1]) {
      return fail(r, vctx.release(), path, "encoder layers do not chain");
    }
  }
  vctx->hidden = hidden;
  std::map<std::string, Expected> expected;
  // 256 is the filter length and 258 the number of filters: 129 real parts followed by 129
  // imaginary parts, matching the 129 input channels of the first encoder layer.
  expected["_model.stft.forward_basis_buffer"] = {{256, 1, 258}, GGML_TYPE_F16};
  for (int i = 0; i < 4; ++i) {
    const std::string p = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
    expected[p + "weight"] = {{layer[i][2], layer[i][0], layer[i][1]}, GGML_TYPE_F16};
    expected[p + "bias"] = {{layer[i][1]}, GGML_TYPE_F32};
  }
  // The 4 * hidden rows are four blocks of 128, one per gate, in the order vad_probabilities reads
  // them: input, forget, candidate, output.
  expected["_model.decoder.rnn.weight_ih"] = {{hidden, 4 * hidden}, GGML_TYPE_F32};
  expected["_model.decoder.rnn.weight_hh"] = {{hidden, 4 * hidden}, GGML_TYPE_F32};
  expected["_model.decoder.rnn.bias_ih"] = {{4 * hidden}, GGML_TYPE_F32};
  expected["_model.decoder.rnn.bias_hh"] = {{4 * hidden}, GGML_TYPE_F32};
  expected["_model.decoder.decoder.2.weight"] = {{hidden, 1}, GGML_TYPE_F16, true};
  expected["_model.decoder.decoder.2.bias"] = {{1}, GGML_TYPE_F32, true};

  std::size_t weight_bytes = 0;
  for (const auto& [name, e] : expected) {
    std::int64_t n = 1;
    for (std::int64_t d : e.ne) {
      n *= d;
    }
    // The context is one fixed block, so it needs room for data and tensor header, plus 64 spare
    // bytes per tensor for alignment.
    weight_bytes += ggml_row_size(e.type, n) + ggml_tensor_overhead() + 64;
  }
  vctx->weights = ggml_init(ggml_init_params{weight_bytes, nullptr, false});
  if (vctx->weights == nullptr) {
    return fail(r, vctx.release(), path, "out of memory");
  }
  std::map<std::string, ggml_tensor*> loaded;
  for (;;) {
    std::int32_t n_dims = 0;
    // Read byte by byte so that the end of the file can be told from a cut record: 0 bytes at the
    // end finishes the loop, while 1 to 3 bytes fail the size test below.
    const std::size_t got = std::fread(&n_dims, 1, sizeof n_dims, r.file);
    if (got == 0 && std::feof(r.file)) {
      break;
    }
    std::int32_t name_len = 0;
    std::int32_t ttype = 0;
    // The block-size test turns away type numbers for which ggml has no usable layout; a block
    // size of 0 would otherwise be a divisor in the size check further down.
    if (got != sizeof n_dims || !r.i32(name_len) || !r.i32(ttype) || n_dims < 0 || n_dims > 4 || name_len < 1 ||
        name_len > 256 || ttype < 0 || ttype >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(ttype)) < 1) {
      return fail(r, vctx.release(), path, "bad tensor record");
    }
    // Dimensions not stored count as 1, so a weight stored as just 128 matches an expected {128,
    // 1}.
    std::int64_t ne[4] = {1, 1, 1, 1};
    for (int i = 0; i < n_dims; ++i) {
      std::int32_t d = 0;
      if (!r.i32(d) || d < 1) {
        return fail(r, vctx.release(), path, "bad tensor dimensions");
      }
      ne[i] = d;
    }
    std::string name(static_cast<std::size_t>(name_len), '\0');
    if (!r.read(name.data(), name.size())) {
      return fail(r, vctx.release(), path, "short tensor name");
    }
    auto it = expected.find(name);
    // Refusing repeats keeps the context within its computed size and lets the later count
    // comparison prove that the full set is there.
    if (it == expected.end() || loaded.contains(name)) {
      return fail(r, vctx.release(), path, "unknown or repeated tensor");
    }
    const Expected& e = it->second;
    std::int64_t want[4] = {1, 1, 1, 1};
    std::int64_t n_want = 1;
    for (std::size_t i = 0; i < e.ne.size(); ++i) {
      want[i] = e.ne[i];
      n_want *= e.ne[i];
    }
    std::int64_t n_have = ne[0] * ne[1] * ne[2] * ne[3];
    // ne[3] needs no comparison of its own: expected shapes have at most three dimensions, so
    // equal products with three equal dimensions leave it at 1.
    if (n_have != n_want || ne[0] != want[0] || ne[1] != want[1] || ne[2] != want[2]) {
      return fail(r, vctx.release(), path, "tensor of the wrong shape");
    }
    const auto stored_type = static_cast<ggml_type>(ttype);
    const std::size_t bytes = ggml_row_size(e.type, n_want);
    // Data is read without conversion, so the stored type must take as many bytes as the expected
    // one. For the 128 output weights, F16 gives 256 bytes; a file holding F32 would give 512 and
    // is refused.
    if (n_have % ggml_blck_size(stored_type) != 0 || ggml_row_size(stored_type, n_have) != bytes) {
      return fail(r, vctx.release(), path, "tensor of the wrong size");
    }
    if (static_cast<long>(bytes) > r.remaining()) {
      return fail(r, vctx.release(), path, "tensor data runs past the end of the file");
    }
    ggml_tensor* t = ggml_new_tensor(vctx->weights, e.type, static_cast<int>(e.ne.size()), e.ne.data());
    if (t == nullptr || !r.read(t->data, bytes)) {
      return fail(r, vctx.release(), path, "short tensor data");
    }
    if (!all_finite(t)) {
      const std::string why = "tensor '" + name + "' holds a weight that is not a finite number";
      return fail(r, vctx.release(), path, why.c_str());
    }
    loaded[name] = t;
  }
  if (loaded.size() != expected.size()) {
    return fail(r, vctx.release(), path, "tensors missing");
  }
  std::fclose(r.file);
  // basis, conv_w, conv_b and w_ih point into vctx->weights and are valid only as long as that
  // context lives.
  vctx->basis = loaded["_model.stft.forward_basis_buffer"];
  for (int i = 0; i < 4; ++i) {
    const std::string p = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
    vctx->conv_w[i] = loaded[p + "weight"];
    vctx->conv_b[i] = loaded[p + "bias"];
  }
  vctx->w_ih = loaded["_model.decoder.rnn.weight_ih"];
  const auto* w_hh = static_cast<const float*>(loaded["_model.decoder.rnn.weight_hh"]->data);
  vctx->w_hh.assign(w_hh, w_hh + 4 * hidden * hidden);
  const auto* b_ih = static_cast<const float*>(loaded["_model.decoder.rnn.bias_ih"]->data);
  const auto* b_hh = static_cast<const float*>(loaded["_model.decoder.rnn.bias_hh"]->data);
  vctx->bias.resize(static_cast<std::size_t>(4 * hidden));
  for (int i = 0; i < 4 * hidden; ++i) {
    // The cell uses the two biases only as a sum, so they are added once here.
    vctx->bias[static_cast<std::size_t>(i)] = b_ih[i] + b_hh[i];
  }
  vctx->final_w.resize(static_cast<std::size_t>(hidden));
  ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(loaded["_model.decoder.decoder.2.weight"]->data),
                        vctx->final_w.data(), hidden);
  vctx->final_b = *static_cast<const float*>(loaded["_model.decoder.decoder.2.bias"]->data);
  vctx->h.assign(static_cast<std::size_t>(hidden), 0.0f);
  vctx->c.assign(static_cast<std::size_t>(hidden), 0.0f);
  return vctx.release();
}

namespace {

// The recurrent input projection (with both biases) of n chunks: 4·hidden values per chunk.
bool front_pass(whisper_vad_context& v, const float* samples, int n_samples, int first_chunk, int n,
                std::vector<float>& projected) {
  const int window = v.n_window;
  const int width = window + 2 * kPad;
  // Tensor data, including intermediate results, is allocated from this context, so the size grows
  // with the chunk count n.
  const std::size_t bytes = static_cast<std::size_t>(n) * 96 * 1024 + 4 * ggml_graph_overhead() + (1u << 20);
  ggml_context* ctx = ggml_init(ggml_init_params{bytes, nullptr, false});
  if (ctx == nullptr) {
    return false;
  }
  ggml_tensor* input = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, width, 1, n);
  auto* in = static_cast<float*>(input->data);
  std::vector<float> chunk(static_cast<std::size_t>(window));
  for (int k = 0; k < n; ++k) {
    // Widened to 64 bits before multiplying, so the start of a late chunk cannot overflow int.
    const std::int64_t start = static_cast<std::int64_t>(first_chunk + k) * window;
    for (int i = 0; i < window; ++i) {
      const std::int64_t at = start + i;
      // Samples past the end of the audio read as silence, which fills up a partial last chunk.
      chunk[static_cast<std::size_t>(i)] = at < n_samples ? samples[at] : 0.0f;
    }
    float* row = in + static_cast<std::size_t>(k) * static_cast<std::size_t>(width);
    // Reflection without repeating the edge sample.
    for (int i = 0; i < kPad; ++i) {
      // On the left row[0] is chunk[64] and row[63] is chunk[1], next to chunk[0] at row[64]. On
      // the right row[576] is chunk[510] and row[639] is chunk[447].
      row[i] = chunk[static_cast<std::size_t>(kPad - i)];
      row[kPad + window + i] = chunk[static_cast<std::size_t>(window - 2 - i)];
    }
    std::copy(chunk.begin(), chunk.end(), row + kPad);
  }
  // The padded row has 512 + 2 * 64 = 640 samples and the hop is 128, giving (640 - 256) / 128 + 1
  // = 4 frames.
  ggml_tensor* spectrum = ggml_conv_1d(ctx, v.basis, input, v.n_window / 4, 0, 1);  // [frames, 258, n]
  const std::int64_t frames = spectrum->ne[0];
  const std::int64_t bins = spectrum->ne[1] / 2;
  // The view picks the first 129 channels of each chunk and skips the rest, so its memory has
  // gaps; ggml_cont makes a dense copy.
  ggml_tensor* re = ggml_cont(ctx, ggml_view_3d(ctx, spectrum, frames, bins, n, spectrum->nb[1], spectrum->nb[2], 0));
  ggml_tensor* im = ggml_cont(
      ctx, ggml_view_3d(ctx, spectrum, frames, bins, n, spectrum->nb[1], spectrum->nb[2], bins * spectrum->nb[1]));
  ggml_tensor* x = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));
  for (int i = 0; i < 4; ++i) {
    x = ggml_conv_1d(ctx, v.conv_w[i], x, v.conv_stride[i], 1, 1);
    // Reshaped to [1, channels, 1], the bias is broadcast over time steps and chunks.
    x = ggml_add(ctx, x, ggml_reshape_3d(ctx, v.conv_b[i], 1, v.conv_b[i]->ne[0], 1));
    x = ggml_relu(ctx, x);
  }
  // One time step is left; the projection takes it as a 128-vector per chunk.
  ggml_tensor* features = ggml_reshape_2d(ctx, ggml_cont(ctx, x), x->ne[1], n);
  ggml_tensor* out = ggml_mul_mat(ctx, v.w_ih, features);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);
  const bool shaped = x->ne[0] == 1 && frames == 4;
  // The work memory grows with the thread count, so it comes from the heap rather than from the
  // context sized above for the tensors.
  ggml_cplan plan = ggml_graph_plan(graph, v.n_threads, nullptr);
  std::vector<std::uint8_t> work;
  try {
    work.resize(plan.work_size);
  } catch (const std::bad_alloc&) {
    ggml_free(ctx);
    return false;
  }
  plan.work_data = work.empty() ? nullptr : work.data();
  const bool ok = shaped && ggml_graph_compute(graph, &plan) == GGML_STATUS_SUCCESS;
  if (ok) {
    const auto* values = static_cast<const float*>(out->data);
    // out lives in ctx, so the values must be copied before ggml_free. On failure projected is
    // left untouched.
    projected.assign(values, values + static_cast<std::size_t>(4 * v.hidden) * static_cast<std::size_t>(n));
  }
  ggml_free(ctx);
  return ok;
}

}  // namespace

bool vad_probabilities(whisper_vad_context& v, const float* samples, int n_samples, bool reset) {
  if (reset) {
    std::fill(v.h.begin(), v.h.end(), 0.0f);
    std::fill(v.c.begin(), v.c.end(), 0.0f);
    v.probs.clear();
  }
  if (n_samples <= 0) {
    return true;
  }
  // Rounds up: 1000 samples make 2 chunks, the second with 488 samples and 24 zeros.
  const int n_chunks = (n_samples + v.n_window - 1) / v.n_window;
  const auto H = static_cast<std::size_t>(v.hidden);
  std::vector<float> projected;
  std::vector<float> gates(4 * H);
  for (int first = 0; first < n_chunks; first += kBatchChunks) {
    const int n = std::min(kBatchChunks, n_chunks - first);
    if (!front_pass(v, samples, n_samples, first, n, projected)) {
      log_message(GGML_LOG_LEVEL_ERROR, "whisper_vad_detect_speech: failed to compute the network\n");
      // Probabilities of earlier batches stay in probs, and h and c stay advanced, when a later
      // batch fails.
      return false;
    }
    // Chunks must run in order, as each step starts from the h and c the previous one left.
    for (int k = 0; k < n; ++k) {
      const float* pre = projected.data() + static_cast<std::size_t>(k) * 4 * H;
      for (std::size_t g = 0; g < 4 * H; ++g) {
        // pre is the bare product with w_ih; the summed biases join here.
        float sum = pre[g] + v.bias[g];
        const float* w = v.w_hh.data() + g * H;
        for (std::size_t j = 0; j < H; ++j) {
          sum += w[j] * v.h[j];
        }
        // The gate sums are finished before the next loop overwrites h, since each of them needs
        // the whole previous h.
        gates[g] = sum;
      }
      float logit = v.final_b;
      for (std::size_t j = 0; j < H; ++j) {
        const float i_gate = sigmoid(gates[j]);
        const float f_gate = sigmoid(gates[H + j]);
        const float g_gate = std::tanh(gates[2 * H + j]);
        const float o_gate = sigmoid(gates[3 * H + j]);
        v.c[j] = f_gate * v.c[j] + i_gate * g_gate;
        v.h[j] = o_gate * std::tanh(v.c[j]);
        // The output layer applies a ReLU to h before weighting it, so negative entries add
        // nothing to the logit.
        logit += std::max(v.h[j], 0.0f) * v.final_w[j];
      }
      v.probs.push_back(sigmoid(logit));
    }
  }
  return true;
}

}  // namespace whisper_compat
