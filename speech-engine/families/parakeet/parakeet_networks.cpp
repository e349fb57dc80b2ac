/*
 * Evaluates the LSTM predictor and the joint network of a transducer decode as small ggml graphs
 * on the CPU. Work falls into two phases. First the weights are turned into float32 tensors, once
 * per model. Then TransducerGraphs builds its step graphs directly on those tensors, so the
 * weights must stay built for as long as the graphs are used. After that the encoder output is
 * projected once, and each step overwrites the graph inputs, computes and reads the outputs back,
 * with no new allocation in ggml.
 */
#include "speech-engine/families/parakeet/parakeet_networks.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::parakeet {
namespace {

// The context holds descriptions only, since no_alloc is set; data comes later from a back end
// buffer. n_tensors must cover operation results and views as well as inputs, because each takes
// one tensor header from this fixed pool. The 1024 bytes are slack, and a graph needs its own
// share on top.
ggml_context* metadata_ctx(std::size_t n_tensors, bool with_graph) {
  std::size_t bytes = ggml_tensor_overhead() * n_tensors + 1024;
  if (with_graph) bytes += ggml_graph_overhead();
  return ggml_init(ggml_init_params{bytes, nullptr, true});
}

ggml_tensor* vec_f32(ggml_context* ctx, std::int64_t n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); }

// Writes as many floats as the vector holds, so its length has to match the tensor's element
// count.
void upload(ggml_tensor* tensor, const std::vector<float>& values) {
  ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
}

// Subtracting the maximum first keeps exp from overflowing. For {1000, 1000}, m is 1000, the sum
// is 2 and the shift is about 1000.693, leaving about -0.693 in both places. Only the first n
// entries are read and changed, and n must be at least 1.
void log_softmax_in_place(std::vector<float>& x, std::size_t n) {
  const float m = *std::max_element(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(x[i] - m));
  const float shift = static_cast<float>(std::log(sum)) + m;
  for (std::size_t i = 0; i < n; ++i) x[i] -= shift;
}

}  // namespace

void free_ctx(ggml_context*& ctx) {
  if (ctx != nullptr) {
    ggml_free(ctx);
    ctx = nullptr;
  }
}

// F32 tensors are copied straight across; other types are fetched as raw bytes and converted. The
// output is resized before the type checks, so its contents mean nothing when the result is false.
bool read_tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out) {
  if (tensor == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
    return false;
  }
  const std::size_t nbytes = ggml_nbytes(tensor);
  const std::int64_t nelem = ggml_nelements(tensor);
  if (nbytes == 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", tensor->name);
    return false;
  }
  if (nelem <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", tensor->name,
                   static_cast<long long>(nelem));
    return false;
  }
  out.resize(static_cast<std::size_t>(nelem));
  if (tensor->type == GGML_TYPE_F32) {
    // ggml_nbytes follows the strides, so a view with gaps between its rows spans more than four
    // bytes per element. Such a tensor is refused, as a plain copy would bring the gaps along and
    // overrun the output.
    if (nbytes != static_cast<std::size_t>(nelem) * sizeof(float)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
                     tensor->name, nbytes, static_cast<std::size_t>(nelem) * sizeof(float));
      return false;
    }
    ggml_backend_tensor_get(tensor, out.data(), 0, nbytes);
    return true;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(tensor->type);
  // Types without a conversion to float, such as plain integers, end here.
  if (traits == nullptr || traits->to_float == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", tensor->name,
                   ggml_type_name(tensor->type));
    return false;
  }
  // The conversion reads host memory, while the tensor may live on a device, so its bytes are
  // brought over first.
  std::vector<std::uint8_t> raw(nbytes);
  ggml_backend_tensor_get(tensor, raw.data(), 0, nbytes);
  traits->to_float(raw.data(), out.data(), nelem);
  return true;
}

// Keeps the sizes, the embedding and the host vectors, which is why build_predictor_weights can
// call it first and still find its input. The layers' tensor pointers are left as they are, so
// check built before using them.
void PredictorWeights::release() noexcept {
  transcribe_free_buffer(buffer);
  buffer = nullptr;
  free_ctx(ctx);
  built = false;
}

// Frees the tensors but keeps the dimensions and host vectors for a following build.
void JointWeights::release() noexcept {
  transcribe_free_buffer(buffer);
  buffer = nullptr;
  free_ctx(ctx);
  built = false;
}

// Gives every layer zeroed h and c vectors: 2 layers of 640 make four vectors of 640 zeros.
// Negative sizes are clamped to 0, since the cast to size_t would make them huge.
void reset_predictor_state(PredictorState& state, std::int32_t n_layers, std::int32_t hidden) {
  const std::size_t layers = static_cast<std::size_t>(std::max(n_layers, 0));
  const std::size_t width = static_cast<std::size_t>(std::max(hidden, 0));
  state.h.assign(layers, std::vector<float>(width, 0.0f));
  state.c.assign(layers, std::vector<float>(width, 0.0f));
}

// Expects the sizes and each layer's host vectors to be filled in. Success empties those vectors,
// so another build needs them filled again; a failed allocation leaves them untouched.
bool build_predictor_weights(PredictorWeights& w) {
  w.release();
  if (w.layers.empty() || w.hidden <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: predictor has no layers");
    return false;
  }
  const std::int64_t h = w.hidden;
  // Three tensors per layer, with one to spare.
  w.ctx = metadata_ctx(3 * w.layers.size() + 1, false);
  if (w.ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
    return false;
  }
  for (LstmLayerWeights& layer : w.layers) {
    // ggml puts the input width first, so [h, 4h] times a vector of h gives 4h values: the four
    // gates computed in one product.
    layer.wx_t = ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, h, 4 * h);
    layer.wh_t = ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, h, 4 * h);
    layer.bias_t = vec_f32(w.ctx, 4 * h);
  }
  // One CPU buffer backs all tensors of the context, and uploads are possible only once it exists.
  w.buffer = ggml_backend_alloc_ctx_tensors_from_buft(w.ctx, ggml_backend_cpu_buffer_type());
  if (w.buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: predictor weight buffer allocation failed");
    w.release();
    return false;
  }
  for (LstmLayerWeights& layer : w.layers) {
    upload(layer.wx_t, layer.wx);
    upload(layer.wh_t, layer.wh);
    upload(layer.bias_t, layer.bias);
    layer.wx = {};
    layer.wh = {};
    layer.bias = {};
  }
  w.built = true;
  return true;
}

bool build_joint_weights(JointWeights& w, const ggml_tensor* out_weight) {
  w.release();
  // The output matrix is read from the model's tensor, whatever its type, while the other five
  // weights must already be in the host vectors. Reading it before anything is allocated means a
  // failure here leaves nothing to undo.
  std::vector<float> out_w;
  if (!read_tensor_to_f32(out_weight, out_w)) {
    return false;
  }
  w.ctx = metadata_ctx(8, false);
  if (w.ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
    return false;
  }
  w.enc_w_t = ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, w.enc_dim, w.joint_dim);
  w.enc_b_t = vec_f32(w.ctx, w.joint_dim);
  w.pred_w_t = ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, w.pred_dim, w.joint_dim);
  w.pred_b_t = vec_f32(w.ctx, w.joint_dim);
  w.out_w_t = ggml_new_tensor_2d(w.ctx, GGML_TYPE_F32, w.joint_dim, w.n_out);
  w.out_b_t = vec_f32(w.ctx, w.n_out);
  w.buffer = ggml_backend_alloc_ctx_tensors_from_buft(w.ctx, ggml_backend_cpu_buffer_type());
  if (w.buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint weight buffer allocation failed");
    w.release();
    return false;
  }
  upload(w.enc_w_t, w.enc_w);
  upload(w.enc_b_t, w.enc_b);
  upload(w.pred_w_t, w.pred_w);
  upload(w.pred_b_t, w.pred_b);
  upload(w.out_w_t, out_w);
  upload(w.out_b_t, w.out_b);
  w.enc_w = {};
  w.enc_b = {};
  w.pred_w = {};
  w.pred_b = {};
  w.out_b = {};
  w.built = true;
  return true;
}

// Can be called again, as it drops earlier graphs first. Both weight objects are kept by address
// and must outlive this one.
bool TransducerGraphs::build(const PredictorWeights& predictor, const JointWeights& joint, int n_threads) {
  release();
  if (!predictor.built || predictor.hidden <= 0 || predictor.layers.empty() || !joint.built) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: transducer weights are not built");
    return false;
  }
  predictor_ = &predictor;
  joint_ = &joint;
  backend_ = ggml_backend_cpu_init();
  if (backend_ == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
    return false;
  }
  const int threads = std::max(1, n_threads);
  ggml_backend_cpu_set_n_threads(backend_, threads);
  // One pool kept for the whole decode spares setting up threads for each tiny step. Failing to
  // get one is not an error: the back end then computes without it.
  ggml_threadpool_params pool_params = ggml_threadpool_params_default(threads);
  threadpool_ = ggml_threadpool_new(&pool_params);
  if (threadpool_ != nullptr) {
    ggml_backend_cpu_set_threadpool(backend_, threadpool_);
  }

  // Predictor step: per layer z = Wx u + Wh h + b, gates i, f, g, o in that order.
  const std::int64_t h = predictor.hidden;
  const std::size_t n_layers = predictor.layers.size();
  // Each layer creates 19 tensors below, counting views and intermediate results, so 32 leaves
  // headroom.
  pred_ctx_ = metadata_ctx(32 * n_layers + 16, true);
  if (pred_ctx_ == nullptr) {
    release();
    return false;
  }
  x_ = vec_f32(pred_ctx_, h);
  ggml_set_input(x_);
  pred_graph_ = ggml_new_graph(pred_ctx_);
  ggml_tensor* u = x_;
  for (std::size_t l = 0; l < n_layers; ++l) {
    const LstmLayerWeights& layer = predictor.layers[l];
    ggml_tensor* h_in = vec_f32(pred_ctx_, h);
    ggml_tensor* c_in = vec_f32(pred_ctx_, h);
    ggml_set_input(h_in);
    ggml_set_input(c_in);
    ggml_tensor* z =
        ggml_add(pred_ctx_,
                 ggml_add(pred_ctx_, ggml_mul_mat(pred_ctx_, layer.wx_t, u), ggml_mul_mat(pred_ctx_, layer.wh_t, h_in)),
                 layer.bias_t);
    // Part k of z starts k * h floats in. With h = 640, slice(2) begins at element 1280, byte
    // 5120. The views share z's memory, so nothing is copied.
    auto slice = [&](int k) { return ggml_view_1d(pred_ctx_, z, h, static_cast<std::size_t>(k * h) * sizeof(float)); };
    ggml_tensor* i = ggml_sigmoid(pred_ctx_, slice(0));
    ggml_tensor* f = ggml_sigmoid(pred_ctx_, slice(1));
    ggml_tensor* g = ggml_tanh(pred_ctx_, slice(2));
    ggml_tensor* o = ggml_sigmoid(pred_ctx_, slice(3));
    // The forget gate scales the old cell and the input gate scales the candidate g. The new
    // hidden value is then the squashed cell passed through the output gate.
    ggml_tensor* c_out = ggml_add(pred_ctx_, ggml_mul(pred_ctx_, f, c_in), ggml_mul(pred_ctx_, i, g));
    ggml_tensor* h_out = ggml_mul(pred_ctx_, o, ggml_tanh(pred_ctx_, c_out));
    ggml_set_output(c_out);
    ggml_set_output(h_out);
    h_in_.push_back(h_in);
    c_in_.push_back(c_in);
    h_out_.push_back(h_out);
    c_out_.push_back(c_out);
    // Layers are stacked: each takes the hidden output of the one below, and the last one's output
    // is what the joint needs.
    u = h_out;
  }
  for (std::size_t l = 0; l < n_layers; ++l) {
    ggml_build_forward_expand(pred_graph_, h_out_[l]);
    ggml_build_forward_expand(pred_graph_, c_out_[l]);
  }
  // Every tensor gets its own memory, with none reused between nodes. That lets the graph be
  // computed again and again, with inputs and outputs staying readable. The weight tensors belong
  // to another context and are not touched.
  pred_buffer_ = ggml_backend_alloc_ctx_tensors(pred_ctx_, backend_);
  if (pred_buffer_ == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: predictor graph allocation failed");
    release();
    return false;
  }

  // Joint step: logits = out_w act(e + pred_w g + pred_b) + out_b.
  joint_ctx_ = metadata_ctx(16, true);
  if (joint_ctx_ == nullptr) {
    release();
    return false;
  }
  g_ = vec_f32(joint_ctx_, joint.pred_dim);
  e_ = vec_f32(joint_ctx_, joint.joint_dim);
  ggml_set_input(g_);
  ggml_set_input(e_);
  // e_ is expected to have gone through the encoder layer already, so only the predictor side is
  // multiplied here.
  ggml_tensor* z =
      ggml_add(joint_ctx_, e_, ggml_add(joint_ctx_, ggml_mul_mat(joint_ctx_, joint.pred_w_t, g_), joint.pred_b_t));
  // Any name other than "relu" and "sigmoid", an empty one included, selects tanh.
  ggml_tensor* a = joint.activation == "relu"      ? ggml_relu(joint_ctx_, z)
                   : joint.activation == "sigmoid" ? ggml_sigmoid(joint_ctx_, z)
                                                   : ggml_tanh(joint_ctx_, z);
  logits_ = ggml_add(joint_ctx_, ggml_mul_mat(joint_ctx_, joint.out_w_t, a), joint.out_b_t);
  ggml_set_output(logits_);
  joint_graph_ = ggml_new_graph(joint_ctx_);
  ggml_build_forward_expand(joint_graph_, logits_);
  joint_buffer_ = ggml_backend_alloc_ctx_tensors(joint_ctx_, backend_);
  if (joint_buffer_ == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint graph allocation failed");
    release();
    return false;
  }
  embedding_.assign(static_cast<std::size_t>(h), 0.0f);
  return true;
}

// Buffers and contexts go before the back end they were made on. Graph and tensor pointers lived
// inside the contexts, so they are only cleared. The layer lists must be emptied too, because
// build appends to them.
void TransducerGraphs::release() noexcept {
  transcribe_free_buffer(joint_buffer_);
  joint_buffer_ = nullptr;
  free_ctx(joint_ctx_);
  joint_graph_ = nullptr;
  g_ = e_ = logits_ = nullptr;
  transcribe_free_buffer(pred_buffer_);
  pred_buffer_ = nullptr;
  free_ctx(pred_ctx_);
  pred_graph_ = nullptr;
  x_ = nullptr;
  h_in_.clear();
  c_in_.clear();
  h_out_.clear();
  c_out_.clear();
  if (threadpool_ != nullptr) {
    ggml_threadpool_free(threadpool_);
    threadpool_ = nullptr;
  }
  transcribe_free_backend(backend_);
  backend_ = nullptr;
}

// The state must hold one h and one c per layer, each of the hidden size. Inputs are uploaded
// before the compute and out is written only after it succeeds, so in and out may be the same
// object, and a failure leaves out unchanged.
bool TransducerGraphs::run_predictor(std::int32_t last_token, const PredictorState& in, PredictorState& out) {
  const std::size_t h = static_cast<std::size_t>(predictor_->hidden);
  // Row last_token starts at last_token * h: token 5 with h = 640 starts at float 3200. The
  // vocabulary includes blank, so blank has a row of its own, while ids outside the range give a
  // zero input.
  if (last_token >= 0 && last_token < predictor_->vocab) {
    std::memcpy(embedding_.data(), predictor_->embedding.data() + static_cast<std::size_t>(last_token) * h,
                h * sizeof(float));
  } else {
    std::fill(embedding_.begin(), embedding_.end(), 0.0f);
  }
  upload(x_, embedding_);
  for (std::size_t l = 0; l < h_in_.size(); ++l) {
    upload(h_in_[l], in.h[l]);
    upload(c_in_[l], in.c[l]);
  }
  if (ggml_backend_graph_compute(backend_, pred_graph_) != GGML_STATUS_SUCCESS) {
    return false;
  }
  out.h.resize(h_out_.size());
  out.c.resize(c_out_.size());
  for (std::size_t l = 0; l < h_out_.size(); ++l) {
    out.h[l].resize(h);
    out.c[l].resize(h);
    ggml_backend_tensor_get(h_out_[l], out.h[l].data(), 0, h * sizeof(float));
    ggml_backend_tensor_get(c_out_[l], out.c[l].data(), 0, h * sizeof(float));
  }
  return true;
}

// Needs pred_dim values in pred_out and joint_dim values at enc_row, which is one row made by
// project_encoder and not a raw encoder frame.
bool TransducerGraphs::run_joint(const float* enc_row, const std::vector<float>& pred_out, std::vector<float>& logits) {
  const std::size_t n = static_cast<std::size_t>(joint_->n_out);
  // The vector grows but never shrinks, so a caller may reuse a longer one; only its first n
  // entries belong to this result.
  if (logits.size() < n) logits.resize(n);
  ggml_backend_tensor_set(g_, pred_out.data(), 0, static_cast<std::size_t>(joint_->pred_dim) * sizeof(float));
  ggml_backend_tensor_set(e_, enc_row, 0, static_cast<std::size_t>(joint_->joint_dim) * sizeof(float));
  if (ggml_backend_graph_compute(backend_, joint_graph_) != GGML_STATUS_SUCCESS) {
    return false;
  }
  ggml_backend_tensor_get(logits_, logits.data(), 0, n * sizeof(float));
  if (transcribe_dump_enabled()) {
    // Dumps compare log-probabilities; the argmax and the entropy are unchanged by the shift.
    log_softmax_in_place(logits, n);
  }
  return true;
}

// Uses a graph of its own, freed before returning, because the number of frames differs between
// calls. It shares the back end, so build must have succeeded first, and d_model must equal the
// joint's enc_dim for the product to be valid.
bool TransducerGraphs::project_encoder(const float* frames, std::int32_t n_frames, std::int32_t d_model,
                                       std::vector<float>& out) {
  if (backend_ == nullptr || joint_ == nullptr || joint_->enc_w_t == nullptr || joint_->enc_b_t == nullptr) {
    return false;
  }
  ggml_context* ctx = metadata_ctx(6, true);
  if (ctx == nullptr) return false;
  ggml_tensor* input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_model, n_frames);
  ggml_set_input(input);
  // The product has one row of joint_dim values per frame, and ggml_add repeats the single bias
  // vector over all rows.
  ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, joint_->enc_w_t, input), joint_->enc_b_t);
  ggml_set_output(y);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend_);
  bool ok = buffer != nullptr;
  if (ok) {
    ggml_backend_tensor_set(input, frames, 0,
                            static_cast<std::size_t>(n_frames) * static_cast<std::size_t>(d_model) * sizeof(float));
    ok = ggml_backend_graph_compute(backend_, graph) == GGML_STATUS_SUCCESS;
  }
  if (ok) {
    // Frame t starts at t * joint_dim, so 100 frames of 640 give 64000 floats. On failure out
    // keeps its old contents.
    out.resize(static_cast<std::size_t>(n_frames) * static_cast<std::size_t>(joint_->joint_dim));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  }
  // Success and failure both pass through here, so the temporary buffer and context are freed
  // either way.
  transcribe_free_buffer(buffer);
  ggml_free(ctx);
  return ok;
}

}  // namespace transcribe::parakeet
