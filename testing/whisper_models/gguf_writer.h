#pragma once
// Writes a tiny whisper model as a GGUF file: an editable list of keys (so a test can drop,
// retype or change one) and the model's tensors.

#include "testing/whisper_models/tiny_whisper.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace test_whisper {

using GgufValue = std::variant<std::uint32_t, std::int32_t, float, bool, std::string, std::vector<std::int32_t>,
                               std::vector<std::string>, std::vector<std::uint32_t>, std::vector<float>>;

class GgufKeys {
 public:
  // Replaces the key's value (keeping its place) or appends it.
  GgufKeys& set(const std::string& key, GgufValue value);
  GgufKeys& erase(const std::string& key);
  const std::vector<std::pair<std::string, GgufValue>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, GgufValue>> entries_;
};

// Every key a whisper GGUF file carries for the model: architecture, variant, geometry, token
// ids, front end, tokenizer ("gpt2" with the model's vocabulary, its end-of-text id as the eos
// id, and its merges when it has any), languages en and de with language detection on.
GgufKeys whisper_gguf_keys(const TinyWhisper& model, const std::string& variant = "whisper-tiny-test");

// False when the file cannot be written.
bool write_gguf(const std::string& path, const GgufKeys& keys, const std::vector<Tensor>& tensors);

}  // namespace test_whisper
