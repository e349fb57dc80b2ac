/*
 * Prepares a session to compute a ggml graph and uploads inputs to it. Callers reset the context,
 * build the graph in it, make sure the scheduler exists and have it allocate the graph; only then
 * may they upload, because tensors have no storage earlier. The context is replaced for each
 * graph, while the scheduler stays with the session.
 */
#include "speech-engine/families/parakeet/parakeet_session_compute.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/families/parakeet/parakeet_inputs.h"

namespace transcribe::parakeet {
namespace {

constexpr std::size_t kSchedulerNodes = 8192;

// A null language gets no quotes, so the message shows <null> rather than a language of that name.
const char* quote(const char* language) { return language != nullptr ? "\"" : ""; }

}  // namespace

bool reset_compute_ctx(ParakeetSession& session, std::size_t bytes) {
  if (session.compute_ctx != nullptr) {
    ggml_free(session.compute_ctx);
    session.compute_ctx = nullptr;
  }
  session.compute_ctx = ggml_init(ggml_init_params{bytes, nullptr, true});
  return session.compute_ctx != nullptr;
}

bool ensure_sched(ParakeetSession& session) {
  if (session.sched != nullptr) return true;
  session.sched = transcribe_new_session_sched(session.compute_backends, session.parakeet().backends, kSchedulerNodes);
  return session.sched != nullptr;
}

void set_input(ggml_tensor* tensor, const std::vector<float>& values) {
  ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
}

transcribe_status fill_prompt_input(const ParakeetSession& session, const EncoderGraph& g, std::int64_t t_enc,
                                    std::int64_t batch, const char* language, const char* op) {
  // A graph without this input ignores the language, so even an unknown one is accepted.
  if (g.prompt_one_hot == nullptr) return TRANSCRIBE_OK;
  const ParakeetHParams& h = session.parakeet().hparams;
  const std::int32_t id = prompt_id_for_language(h, language);
  if (id < 0) {
    return fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "%s: language %s%s%s not in prompt dictionary", op,
                quote(language), language != nullptr ? language : "<null>", quote(language));
  }
  // The id comes from the model's own dictionary, so one beyond the one-hot width is reported as a
  // model error, not as an unsupported language.
  if (id >= h.num_prompts) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: prompt_id %d out of range [0, %d)", op, id, h.num_prompts);
  }
  set_input(g.prompt_one_hot, prompt_one_hot(h.num_prompts, t_enc, batch, id));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
