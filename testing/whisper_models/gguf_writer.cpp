/*
 * Holds GGUF metadata as an ordered list of typed key-value pairs and writes it, together with a
 * set of tensors, to a file through ggml's gguf API. whisper_gguf_keys derives the list from a
 * model; a caller may then edit it with set and erase before passing it to write_gguf. The
 * alternative held by each value decides the type stored in the file, so the C++ type given to set
 * matters as much as the number.
 */
#include "testing/whisper_models/gguf_writer.h"

#include "gguf.h"

#include <algorithm>

namespace test_whisper {

GgufKeys& GgufKeys::set(const std::string& key, GgufValue value) {
  // The search keeps keys unique, and replacing in place keeps their order, which is the order
  // write_gguf stores them in.
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return *this;
    }
  }
  entries_.emplace_back(key, std::move(value));
  return *this;
}

GgufKeys& GgufKeys::erase(const std::string& key) {
  // remove_if keeps the remaining entries in order. An absent key leaves the list as it was.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; }),
                 entries_.end());
  return *this;
}

GgufKeys whisper_gguf_keys(const TinyWhisper& model, const std::string& variant) {
  const Geometry& g = model.geometry;
  // Converts to the unsigned alternative of GgufValue; a plain std::int32_t would be stored as a
  // signed key instead.
  const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  GgufKeys keys;
  // Text is wrapped in std::string because, under the C++17 conversion rules of std::variant, a
  // bare literal can select the bool alternative.
  keys.set("general.architecture", std::string("whisper"));
  if (!variant.empty()) keys.set("stt.variant", variant);
  // The feed-forward width 4 * d_model must agree with the tensor shapes made by
  // make_tiny_whisper. The fixed front-end numbers also depend on each other: 30 s at 16000 Hz is
  // 480000 samples, and 480000 / 160 gives 3000 frames. Change them together.
  keys.set("stt.whisper.encoder.n_layers", u(g.enc_layers))
      .set("stt.whisper.encoder.d_model", u(g.d_model))
      .set("stt.whisper.encoder.n_heads", u(g.enc_heads))
      .set("stt.whisper.encoder.ffn_dim", u(4 * g.d_model))
      .set("stt.whisper.encoder.num_mel_bins", u(g.n_mels))
      .set("stt.whisper.encoder.max_source_positions", u(g.n_audio_ctx))
      .set("stt.whisper.encoder.activation", std::string("gelu"))
      .set("stt.whisper.decoder.n_layers", u(g.dec_layers))
      .set("stt.whisper.decoder.d_model", u(g.d_model))
      .set("stt.whisper.decoder.n_heads", u(g.dec_heads))
      .set("stt.whisper.decoder.ffn_dim", u(4 * g.d_model))
      .set("stt.whisper.decoder.max_target_positions", u(g.n_text_ctx))
      .set("stt.whisper.decoder.vocab_size", u(g.n_vocab))
      .set("stt.whisper.decoder.activation", std::string("gelu"))
      .set("stt.whisper.decoder_start_token_id", u(model.sot_id))
      .set("stt.whisper.no_timestamps_token_id", u(model.no_timestamps_id))
      .set("stt.whisper.transcribe_token_id", u(model.transcribe_id))
      .set("stt.whisper.translate_token_id", u(model.translate_id))
      .set("stt.whisper.suppress_tokens", std::vector<std::int32_t>{1, 2})
      .set("stt.whisper.begin_suppress_tokens", std::vector<std::int32_t>{model.eot_id})
      .set("stt.frontend.type", std::string("mel"))
      .set("stt.frontend.num_mels", u(g.n_mels))
      .set("stt.frontend.sample_rate", u(16000))
      .set("stt.frontend.n_fft", u(g.n_fft))
      .set("stt.frontend.win_length", u(g.n_fft))
      .set("stt.frontend.hop_length", u(160))
      .set("stt.frontend.window", std::string("hann_periodic"))
      .set("stt.frontend.normalize", std::string("whisper_logmel"))
      .set("stt.frontend.chunk_length", u(30))
      .set("stt.frontend.n_samples", u(480000))
      .set("stt.frontend.nb_max_frames", u(3000))
      .set("stt.capability.lang_detect", true)
      .set("stt.capability.translate", true)
      .set("stt.capability.timestamps", true)
      .set("general.languages", std::vector<std::string>{"en", "de"})
      .set("tokenizer.ggml.model", std::string("gpt2"))
      .set("tokenizer.ggml.pre", std::string("whisper"))
      .set("tokenizer.ggml.tokens", model.vocab)
      .set("tokenizer.ggml.eos_token_id", u(model.eot_id));
  // Without merges the key is left out entirely rather than written as an empty array; this is the
  // case for a model built without prompt_vocab.
  if (!model.merges.empty()) {
    keys.set("tokenizer.ggml.merges", model.merges);
  }
  return keys;
}

bool write_gguf(const std::string& path, const GgufKeys& keys, const std::vector<Tensor>& tensors) {
  gguf_context* gguf = gguf_init_empty();
  for (const auto& [key, value] : keys.entries()) {
    const char* k = key.c_str();
    // Each branch matches one alternative of GgufValue exactly, with no conversion between them. A
    // new alternative needs its own branch here, otherwise its keys are silently left out of the
    // file.
    if (const auto* v = std::get_if<std::uint32_t>(&value)) {
      gguf_set_val_u32(gguf, k, *v);
    } else if (const auto* v = std::get_if<std::int32_t>(&value)) {
      gguf_set_val_i32(gguf, k, *v);
    } else if (const auto* v = std::get_if<float>(&value)) {
      gguf_set_val_f32(gguf, k, *v);
    } else if (const auto* v = std::get_if<bool>(&value)) {
      gguf_set_val_bool(gguf, k, *v);
    } else if (const auto* v = std::get_if<std::string>(&value)) {
      gguf_set_val_str(gguf, k, v->c_str());
    } else if (const auto* v = std::get_if<std::vector<std::int32_t>>(&value)) {
      gguf_set_arr_data(gguf, k, GGUF_TYPE_INT32, v->data(), v->size());
    } else if (const auto* v = std::get_if<std::vector<std::uint32_t>>(&value)) {
      gguf_set_arr_data(gguf, k, GGUF_TYPE_UINT32, v->data(), v->size());
    } else if (const auto* v = std::get_if<std::vector<float>>(&value)) {
      gguf_set_arr_data(gguf, k, GGUF_TYPE_FLOAT32, v->data(), v->size());
    } else if (const auto* v = std::get_if<std::vector<std::string>>(&value)) {
      // gguf_set_arr_str wants an array of C strings. The pointers borrow from the strings in
      // `keys`, which do not change during the call.
      std::vector<const char*> pointers;
      for (const std::string& s : *v) pointers.push_back(s.c_str());
      gguf_set_arr_str(gguf, k, pointers.data(), pointers.size());
    }
  }
  // Metadata-only tensors: the writer takes the bytes from gguf_set_tensor_data.
  ggml_init_params params{(tensors.size() + 1) * ggml_tensor_overhead(), nullptr, true};
  // The pool needs room for tensor headers only, one per tensor plus one spare, since no_alloc is
  // set.
  ggml_context* ctx = ggml_init(params);
  for (const Tensor& t : tensors) {
    // `ne` goes in as stored, innermost dimension first, which is ggml's own order.
    ggml_tensor* tensor = ggml_new_tensor(ctx, t.type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(tensor, t.name.c_str());
    gguf_add_tensor(gguf, tensor);
    // gguf keeps this pointer instead of copying the bytes, so `tensors` must stay alive and
    // unmodified until the file is written.
    gguf_set_tensor_data(gguf, t.name.c_str(), t.data.data());
  }
  // The false argument asks for tensor data as well as metadata. The result is kept so that both
  // contexts are freed on failure too.
  const bool ok = gguf_write_to_file(gguf, path.c_str(), false);
  gguf_free(gguf);
  ggml_free(ctx);
  return ok;
}

}  // namespace test_whisper
