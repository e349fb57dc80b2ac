/*
 * Runs one take through the cloud client and shapes the reply as a dictation result: it makes a
 * client for the call, sends the wav, then fills the transcript and its metadata from the trimmed
 * text. A failed reply is returned as its display text.
 */
#include "testing/dictation_harness/cloud_speech_adapter.h"

#include <fmt/format.h>

#include "support/base/text.h"

namespace hesk::dictation::testing {

support::Result<DictationSttResult> CloudSpeechAdapter::transcribe_dictation(const std::string& wav, const std::string&,
                                                                             bool) {
  // Read before the client is made, so duration_ms covers that step as well as the request, and
  // both readings come from the same clock.
  const support::Clock& clock = services_.clock ? *services_.clock : *support::real_clock();
  const support::SteadyTime started = clock.now();
  TRY_ASSIGN(auto client, asr_cloud::make_deepinfra_client(services_));
  auto reply = asr_cloud::transcribe_deepinfra(*client, wav);
  if (!reply) return std::unexpected(reply.error().display());
  DictationSttResult result;
  std::string text(support::trim(reply->text));
  result.meta.enriched_transcript = text;
  result.meta.confidence = 1.0;
  result.meta.mean_word_confidence = 1.0;
  result.meta.low_confidence_count = 0;
  result.meta.word_count = support::count_words(text);
  // A missing or blank language leaves the list empty; any other is stored untrimmed.
  if (reply->language && !support::trim(*reply->language).empty()) result.meta.languages.push_back(*reply->language);
  result.meta.model = fmt::format("deepinfra:{}", asr_cloud::kDeepInfraModel);
  result.meta.provider = "deepinfra";
  result.meta.path = "http_batch";
  result.meta.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count());
  result.meta.origin = backend_client::TranscriptOrigin::DictationHosted;
  result.transcript = std::move(text);
  return result;
}

std::string CloudSpeechAdapter::dictation_cloud_model_label() {
  return fmt::format("deepinfra:{}", asr_cloud::kDeepInfraModel);
}

}  // namespace hesk::dictation::testing
