#pragma once
// The small networks a transducer decode evaluates many times per utterance: the LSTM prediction
// network (one step per emitted token), the joint network (one evaluation per loop iteration) and
// the joint's encoder projection (once per utterance). Their weights are float32 copies in
// host-memory buffers made at load; each decode builds its step graphs on a CPU back end and a
// thread pool of its own and releases them at its end, so decodes on different sessions of one
// model never share mutable state.

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::parakeet {

// The tensor's values as float32, whatever its element type and wherever its bytes live. False
// after a message when it cannot be read.
bool read_tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out);

// Frees the context when there is one and leaves the pointer null.
void free_ctx(ggml_context*& ctx);

struct LstmLayerWeights {
  std::vector<float> wx, wh, bias;  // host copies until the upload
  ggml_tensor* wx_t = nullptr;      // [H, 4H]
  ggml_tensor* wh_t = nullptr;
  ggml_tensor* bias_t = nullptr;  // [4H]
};

struct PredictorWeights {
  std::int32_t hidden = 0;
  std::int32_t vocab = 0;        // including blank
  std::vector<float> embedding;  // vocab rows of hidden values; stays on the host
  std::vector<LstmLayerWeights> layers;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  bool built = false;

  PredictorWeights() = default;
  PredictorWeights(const PredictorWeights&) = delete;
  PredictorWeights& operator=(const PredictorWeights&) = delete;
  ~PredictorWeights() { release(); }
  void release() noexcept;
};

struct JointWeights {
  std::int32_t enc_dim = 0;
  std::int32_t pred_dim = 0;
  std::int32_t joint_dim = 0;
  std::int32_t n_out = 0;  // tokens then durations
  std::string activation;
  std::vector<float> enc_w, enc_b, pred_w, pred_b, out_b;  // host copies until the upload
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor* enc_w_t = nullptr;  // [enc_dim, J]
  ggml_tensor* enc_b_t = nullptr;
  ggml_tensor* pred_w_t = nullptr;  // [H, J]
  ggml_tensor* pred_b_t = nullptr;
  ggml_tensor* out_w_t = nullptr;  // [J, N]
  ggml_tensor* out_b_t = nullptr;
  bool built = false;

  JointWeights() = default;
  JointWeights(const JointWeights&) = delete;
  JointWeights& operator=(const JointWeights&) = delete;
  ~JointWeights() { release(); }
  void release() noexcept;
};

// One h and c vector of `hidden` values per predictor layer.
struct PredictorState {
  std::vector<std::vector<float>> h;
  std::vector<std::vector<float>> c;
};

void reset_predictor_state(PredictorState& state, std::int32_t n_layers, std::int32_t hidden);

// Upload of the host layer weights (then released); false after a message.
bool build_predictor_weights(PredictorWeights& weights);
// Upload of the joint weights; `out_weight` is the model's joint.out.weight, read here.
bool build_joint_weights(JointWeights& weights, const ggml_tensor* out_weight);

// The private CPU back end and thread pool of one decode, and the step graphs built on it.
class TransducerGraphs {
 public:
  TransducerGraphs() = default;
  TransducerGraphs(const TransducerGraphs&) = delete;
  TransducerGraphs& operator=(const TransducerGraphs&) = delete;
  ~TransducerGraphs() { release(); }

  // Builds both step graphs; false after a message.
  bool build(const PredictorWeights& predictor, const JointWeights& joint, int n_threads);
  void release() noexcept;

  // One LSTM step from `in` with the last token (-1: zero input) into `out`. False when the
  // compute fails.
  bool run_predictor(std::int32_t last_token, const PredictorState& in, PredictorState& out);
  // N logits of one encoder-projection row and one predictor output; with tensor dumping on they
  // are replaced by their log-softmax. False when the compute fails.
  bool run_joint(const float* enc_row, const std::vector<float>& pred_out, std::vector<float>& logits);
  // T rows of J values: every encoder frame through the joint's encoder layer, in one graph.
  bool project_encoder(const float* frames, std::int32_t n_frames, std::int32_t d_model, std::vector<float>& out);

  // The predictor input of the last step.
  const std::vector<float>& embedding_scratch() const { return embedding_; }

 private:
  const PredictorWeights* predictor_ = nullptr;
  const JointWeights* joint_ = nullptr;
  ggml_backend_t backend_ = nullptr;
  ggml_threadpool_t threadpool_ = nullptr;

  ggml_context* pred_ctx_ = nullptr;
  ggml_backend_buffer_t pred_buffer_ = nullptr;
  ggml_cgraph* pred_graph_ = nullptr;
  ggml_tensor* x_ = nullptr;
  std::vector<ggml_tensor*> h_in_, c_in_, h_out_, c_out_;

  ggml_context* joint_ctx_ = nullptr;
  ggml_backend_buffer_t joint_buffer_ = nullptr;
  ggml_cgraph* joint_graph_ = nullptr;
  ggml_tensor* g_ = nullptr;
  ggml_tensor* e_ = nullptr;
  ggml_tensor* logits_ = nullptr;

  std::vector<float> embedding_;
};

}  // namespace transcribe::parakeet
