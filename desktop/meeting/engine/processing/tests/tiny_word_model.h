#pragma once
// For the tests that run the real whisper tool: a tiny English-only model of fixed seed, in the
// legacy format, whose vocabulary beyond the letters is all three-word lines, so whatever the
// random weights pick reads as a short line of speech rather than a bracketed tag. Larger than
// the model size floor.

#include <cstdint>
#include <string>

#include "testing/whisper_models/legacy_writer.h"
#include "whisper-compat/tests/compat_fixture.h"

namespace hesk::meeting::testing {

// Three words made of letters, different for every id.
inline std::string words_of(std::size_t id) {
  std::string text;
  for (std::size_t k = 0; k < 3; ++k) {
    std::string word;
    for (std::size_t n = id * 3 + k; n > 0; n /= 26) word += static_cast<char>('a' + n % 26);
    text += " " + word;
  }
  return text;
}

// The model file's bytes.
inline std::string tiny_word_model_bytes(std::uint32_t seed) {
  test_whisper::LegacyFile model = compat_test::legacy_file(compat_test::tiny_model(51864, seed));
  for (std::size_t id = 26; id + 1 < model.vocab.size(); ++id) {
    if (id != 220) model.vocab[id] = words_of(id);
  }
  return test_whisper::legacy_bytes(model);
}

}  // namespace hesk::meeting::testing
