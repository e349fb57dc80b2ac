#pragma once
// A random-weight whisper model of a given geometry written as a legacy file, with the
// multilingual vocabulary's size and its end-of-text token, so the layer decodes it as a real one.

#include <cstddef>
#include <filesystem>
#include <string>
#include "bench/common/scratch_folder.h"
#include "testing/whisper_models/legacy_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

namespace bench {

// The file's path, or an empty string when it could not be written.
inline std::string write_random_whisper_model(test_whisper::Geometry geometry, const std::filesystem::path& out) {
  geometry.n_vocab = 51864;
  test_whisper::LegacyFile file = test_whisper::legacy_from(test_whisper::make_tiny_whisper(geometry));
  file.vocab.resize(50257);
  for (std::size_t i = 26; i < file.vocab.size(); ++i) file.vocab[i] = "t" + std::to_string(i);
  file.vocab[50256] = "<|endoftext|>";
  std::filesystem::create_directories(out.parent_path());
  return test_whisper::write_bytes_to(out.string(), test_whisper::legacy_bytes(file)) ? out.string() : std::string();
}

// A base-sized F16 model written once into `dir`; empty when it could not be written.
inline std::string base_f16_model_in(const std::filesystem::path& dir) {
  return write_random_whisper_model(test_whisper::base_sized_geometry(GGML_TYPE_F16), dir / "ggml-base-random.bin");
}

}  // namespace bench
