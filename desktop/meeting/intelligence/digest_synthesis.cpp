/*
 * Runs the model over one piece of material and reads the answer as a digest. The synthesis reply
 * is held in `reply`; when verification is on, a second call sees the same material plus that raw
 * reply, and its answer takes the draft's place. Only then is the JSON object cut out and parsed,
 * so whichever reply stands last supplies the payload, provider and model.
 */
#include "desktop/meeting/intelligence/digest_synthesis.h"

#include <utility>

#include "desktop/meeting/intelligence/digest_prompts.h"
#include "desktop/meeting/intelligence/intelligence_reply.h"
#include "desktop/meeting/intelligence/llm_limits.h"
#include "desktop/meeting/intelligence/log_targets.h"
#include "desktop/meeting/intelligence/meeting_minutes.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace {

MeetingLlmRequest digest_request(std::string_view system_prompt, std::string_view message,
                                 std::string_view feature_stage) {
  // A digest spans meetings, so its usage belongs to none of them.
  return MeetingLlmRequest{system_prompt,           message,       meeting_ai_timeout_secs(),
                           meeting_ai_max_tokens(), feature_stage, std::nullopt};
}

}  // namespace

// The markers separate material from draft, since both are free text of many lines. The draft goes
// in unparsed, with any prose or code fence around its JSON.
std::string digest_verifier_user_message(std::string_view material, std::string_view draft_reply) {
  std::string message;
  message += "Source material:\n";
  message += "<<<MATERIAL\n";
  message += std::string(material) + "\n";
  message += "MATERIAL>>>\n";
  message += "\n";
  message += "Draft JSON:\n";
  message += "<<<JSON\n";
  message += std::string(draft_reply) + "\n";
  message += "JSON>>>";
  return message;
}

support::Result<DigestSynthesis> synthesize_digest(const MeetingLlmServices& services, std::string_view material,
                                                   const MeetingLlmConfig& config) {
  TRY_ASSIGN(
      MeetingLlmReply reply,
      run_meeting_llm(services, digest_request(digest_synthesis_system_prompt(), material, "meeting_digest"), config));

  if (meeting_ai_verify_enabled()) {
    const std::string message = digest_verifier_user_message(material, reply.text);
    auto verified = run_meeting_llm(
        services, digest_request(digest_verifier_system_prompt(), message, "meeting_digest_verify"), config);
    if (verified) {
      // Must run before the move below, which overwrites the draft's latency in `reply`.
      verified->latency_ms = combined_latency_ms(reply.latency_ms, verified->latency_ms);
      reply = std::move(*verified);
    } else {
      // The draft already answered the whole request; an unchecked digest beats none.
      support::log::warn(kMeetingEngineLog, "[meeting_engine] digest verify failed; using draft",
                         {{"error", verified.error()}});
    }
  }

  // The draft is gone once the verifier has answered: the fallback above covers a failed call,
  // while a verifier reply without readable JSON ends in one of these errors.
  std::optional<std::string> object = extract_json_object(reply.text);
  if (!object) return std::unexpected(std::string("digest synthesis returned no JSON object"));
  auto payload = read_digest_payload(*object);
  if (!payload) return std::unexpected("digest JSON parse failed: " + payload.error());
  return DigestSynthesis{std::move(*payload), std::move(reply.provider), std::move(reply.model), reply.latency_ms};
}

}  // namespace hesk::meeting
