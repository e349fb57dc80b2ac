/*
 * Builds the list through which a test can run over the engine's families without knowing their
 * writers. Each entry pairs a family name with a function that makes the tiny model from a default
 * Geometry, writes it to the given path and passes the writer's bool back. Nothing is made or
 * written while the list itself is built, so a test pays only for the models it writes. Whisper is
 * the one entry that changes keys before writing; the others hand path and model straight to their
 * writer.
 */
#include "testing/family_models/tiny_family_models.h"

#include "testing/canary_models/tiny_canary.h"
#include "testing/canary_qwen_models/tiny_canary_qwen.h"
#include "testing/cohere_models/tiny_cohere.h"
#include "testing/funasr_nano_models/tiny_funasr_nano.h"
#include "testing/gigaam_models/tiny_gigaam.h"
#include "testing/granite_models/tiny_granite.h"
#include "testing/granite_nar_models/tiny_granite_nar.h"
#include "testing/medasr_models/tiny_medasr.h"
#include "testing/moonshine_models/tiny_moonshine.h"
#include "testing/moonshine_streaming_models/tiny_moonshine_streaming.h"
#include "testing/parakeet_models/tiny_parakeet.h"
#include "testing/qwen3_asr_models/tiny_qwen3_asr.h"
#include "testing/sensevoice_models/tiny_sensevoice.h"
#include "testing/voxtral_models/tiny_voxtral.h"
#include "testing/voxtral_realtime_models/tiny_voxtral_realtime.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include <cstdint>

namespace test_families {

const std::vector<TinyFamilyModel>& tiny_family_models() {
  // Built on the first call, once even when threads race to it, and kept for the rest of the
  // program, so the returned reference stays valid and later calls see the same list. The lambdas
  // capture nothing, so entries can be copied and called in any order.
  static const std::vector<TinyFamilyModel> models = {
      {"whisper",
       [](const std::string& path) {
         // Kept as a named value because the window, the keys and the tensors written below must
         // all come from the same model.
         const auto model = test_whisper::make_tiny_whisper(test_whisper::Geometry{});
         // A window as long as the tiny encoder takes (two mel frames per position) and an
         // end-of-text id inside the tiny vocabulary, so that a run goes through and can end.
         const std::int32_t frames = 2 * model.geometry.n_audio_ctx;
         test_whisper::GgufKeys keys = test_whisper::whisper_gguf_keys(model);
         // Both counts describe one window at 160 samples a frame: with 8 positions, for example,
         // frames is 16 and n_samples is 2560. Change them together, or the header contradicts
         // itself.
         keys.set("stt.frontend.n_samples", static_cast<std::uint32_t>(frames * 160))
             .set("stt.frontend.nb_max_frames", static_cast<std::uint32_t>(frames))
             .set("tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(model.eot_id));
         return test_whisper::write_gguf(path, keys, model.tensors);
       }},
      {"canary",
       [](const std::string& path) {
         return test_canary::write_canary(path, test_canary::make_tiny_canary(test_canary::Geometry{}));
       }},
      {"canary_qwen",
       [](const std::string& path) {
         return test_canary_qwen::write_canary_qwen(
             path, test_canary_qwen::make_tiny_canary_qwen(test_canary_qwen::Geometry{}));
       }},
      {"cohere",
       [](const std::string& path) {
         return test_cohere::write_cohere(path, test_cohere::make_tiny_cohere(test_cohere::Geometry{}));
       }},
      {"funasr_nano",
       [](const std::string& path) {
         return test_funasr_nano::write_funasr_nano(
             path, test_funasr_nano::make_tiny_funasr_nano(test_funasr_nano::Geometry{}));
       }},
      {"gigaam",
       [](const std::string& path) {
         return test_gigaam::write_gigaam(path, test_gigaam::make_tiny_gigaam(test_gigaam::Geometry{}));
       }},
      {"granite",
       [](const std::string& path) {
         return test_granite::write_granite(path, test_granite::make_tiny_granite(test_granite::Geometry{}));
       }},
      {"granite_nar",
       [](const std::string& path) {
         return test_granite_nar::write_granite_nar(
             path, test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{}));
       }},
      {"medasr",
       [](const std::string& path) {
         return test_medasr::write_medasr(path, test_medasr::make_tiny_medasr(test_medasr::Geometry{}));
       }},
      {"moonshine",
       [](const std::string& path) {
         return test_moonshine::write_moonshine(path, test_moonshine::make_tiny_moonshine(test_moonshine::Geometry{}));
       }},
      {"moonshine_streaming",
       [](const std::string& path) {
         return test_moonshine_streaming::write_moonshine_streaming(
             path, test_moonshine_streaming::make_tiny_moonshine_streaming(test_moonshine_streaming::Geometry{}));
       }},
      {"parakeet",
       [](const std::string& path) {
         return test_parakeet::write_parakeet(path, test_parakeet::make_tiny_parakeet(test_parakeet::Geometry{}));
       }},
      {"qwen3_asr",
       [](const std::string& path) {
         return test_qwen3_asr::write_qwen3_asr(path, test_qwen3_asr::make_tiny_qwen3_asr(test_qwen3_asr::Geometry{}));
       }},
      {"sensevoice",
       [](const std::string& path) {
         return test_sensevoice::write_sensevoice(path,
                                                  test_sensevoice::make_tiny_sensevoice(test_sensevoice::Geometry{}));
       }},
      {"voxtral",
       [](const std::string& path) {
         return test_voxtral::write_voxtral(path, test_voxtral::make_tiny_voxtral(test_voxtral::Geometry{}));
       }},
      {"voxtral_realtime",
       [](const std::string& path) {
         return test_voxtral_realtime::write_voxtral_realtime(
             path, test_voxtral_realtime::make_tiny_voxtral_realtime(test_voxtral_realtime::Geometry{}));
       }},
  };
  return models;
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TinyFamilyModel; without it a parameterised case would be printed as the raw bytes of the
// struct.
void PrintTo(const TinyFamilyModel& model, std::ostream* out) { *out << model.family; }

}  // namespace test_families
