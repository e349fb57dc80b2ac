/*
 * Turns recorded audio into cleaned text with a local model, keeping at most one model in the
 * cache. A transcription decodes the audio, takes the model from the cache or loads it, opens a
 * session of its own and runs it under the model's lock. Models are handed out as shared pointers,
 * so emptying or replacing the cache drops just the cache's reference and a transcription in
 * progress keeps its model alive.
 */
#include "desktop/stt/nemotron_transcription.h"

#include <utility>

#include <fmt/format.h>

#include "asr-core/wav_decode.h"
#include "support/base/panic.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::stt {

namespace {

constexpr std::string_view kTarget = "hesk_desktop::nemotron";

}  // namespace

// Blanks and case are ignored, so " English " gives "en-US". Other input gives none, and the
// engine is then run without a language.
std::optional<std::string> nemotron_language_code(std::string_view language) {
  const std::string key = support::to_ascii_lower(support::trim(language));
  if (key == "en" || key == "english") return "en-US";
  if (key == "hi" || key == "hindi") return "hi-IN";
  return std::nullopt;
}

std::string clean_nemotron_text(std::string_view text) {
  std::string_view rest = support::trim_end(text);
  if (const std::size_t open = rest.rfind('<'); open != std::string_view::npos) {
    const std::string_view tag = rest.substr(open);
    // A tag has the shape "<en-US>": 7 characters with the hyphen at index 3. "hello <en-US>"
    // becomes "hello", while "a <b>" stays whole because its last part has 3 characters.
    if (tag.size() == 7 && tag.back() == '>' && tag[3] == '-') rest = support::trim_end(rest.substr(0, open));
  }
  return std::string(support::trim(rest));
}

NemotronModels::NemotronModels(NemotronServices services) : services_(std::move(services)) {
  // Folders and engine have no substitute, so their absence stops construction; clock and decoder
  // get defaults below.
  if (!services_.folders || !services_.engine) support::panic("the Nemotron models need folders and an engine");
  if (!services_.clock) services_.clock = support::real_clock();
  if (!services_.decode_wav) {
    services_.decode_wav = [](std::string_view wav) { return asr_core::decode_wav_to_16k_mono(wav); };
  }
}

support::Result<std::shared_ptr<LoadedNemotronModel>> NemotronModels::load_nemotron_model(NemotronVariant variant) {
  const NemotronFile& file = nemotron_file(variant);
  // Asked before the cache: a model whose file has gone is no longer installed, cached or not.
  if (!nemotron_model_installed(*services_.folders, variant)) {
    return std::unexpected(
        fmt::format("{} is not installed. Download it in Settings → Speech recognition.", file.display_name));
  }
  // The lock is held through the whole load, so a second request for the same variant waits and
  // then finds the model cached instead of loading it again.
  TRY_ASSIGN(auto cache, cache_.lock_or_error("Nemotron model cache is unavailable"));
  if (cache->model && cache->model->variant == variant) return cache->model;
  // The old model goes before the new one loads, so the two never share memory.
  cache->model.reset();

  auto loaded = services_.engine->load(nemotron_model_path(*services_.folders, variant));
  // The cache is already empty here, so after a failed load the next request tries again.
  if (!loaded) return std::unexpected(fmt::format("Couldn't load {}: {}", file.display_name, loaded.error()));
  auto model = std::make_shared<LoadedNemotronModel>();
  model->variant = variant;
  model->model = std::move(*loaded);
  support::log::info(kTarget, "[nemotron] local model loaded",
                     {{"model", std::string(file.file_name)},
                      {"backend", model->model->backend_name()},
                      {"architecture", model->model->architecture()}});
  cache->model = model;
  return model;
}

support::Result<NemotronTranscript> NemotronModels::run_nemotron_transcription(NemotronVariant variant,
                                                                               std::string_view wav,
                                                                               std::string_view language) {
  const support::SteadyTime start = services_.clock->now();
  const NemotronFile& file = nemotron_file(variant);
  // Decoding comes before the model is fetched, so unreadable audio fails without the cost of a
  // load.
  auto pcm = services_.decode_wav(wav);
  if (!pcm) return std::unexpected(pcm.error().display());
  TRY_ASSIGN(std::shared_ptr<LoadedNemotronModel> model, load_nemotron_model(variant));

  auto session = model->model->open_session();
  if (!session) return std::unexpected(fmt::format("Couldn't start {}: {}", file.display_name, session.error()));
  const std::optional<std::string> code = nemotron_language_code(language);

  support::Result<NemotronEngineText> ran;
  {
    // One run at a time per model: requests sharing a cached model each have their own session but
    // take turns here. The lock ends with the block, before the text is cleaned.
    std::lock_guard turn(model->run_lock);
    // The view points into `code`, which outlives the call.
    ran = (*session)->run(*pcm, code ? std::optional<std::string_view>(*code) : std::nullopt);
  }
  if (!ran) return std::unexpected(fmt::format("{} transcription failed: {}", file.display_name, ran.error()));

  std::string text = clean_nemotron_text(ran->text);
  // Tested after cleaning, so a result holding just a language tag counts as no speech.
  if (text.empty()) return std::unexpected(std::string("No speech detected — try speaking again."));
  std::optional<std::string> reported = ran->language;
  if (reported && reported->empty()) reported.reset();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(services_.clock->now() - start);
  // A negative duration is raised to 0 first, since casting -1 to unsigned would give an enormous
  // number.
  return NemotronTranscript{std::move(text), std::move(reported),
                            static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()))};
}

void NemotronModels::clear_nemotron_model_cache() {
  auto cache = cache_.lock();
  // A poisoned cache is left alone, and the caller is not told.
  if (cache.poisoned()) return;
  cache->model.reset();
}

std::optional<NemotronVariant> NemotronModels::cached_variant() {
  auto cache = cache_.lock();
  if (!cache->model) return std::nullopt;
  return cache->model->variant;
}

}  // namespace hesk::stt
