#pragma once
// One piece of digest material turned into the model's structured answer: a synthesis call and,
// unless the knob turns it off, a verifier call that re-checks the draft against the material.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/meeting/intelligence/meeting_llm_call.h"
#include "desktop/meeting/model/digest_payload.h"
#include "support/base/result.h"

namespace hesk::meeting {

struct DigestSynthesis {
  DigestPayload payload;
  std::string provider;  // of the reply that was read
  std::string model;
  std::uint64_t latency_ms = 0;  // both calls when the verifier answered

  bool operator==(const DigestSynthesis&) const = default;
};

// The verifier's user message: the material, then the draft's reply text as it came back.
std::string digest_verifier_user_message(std::string_view material, std::string_view draft_reply);

// Blocks for both calls. The timeout, token limit and verifier knobs are read again for each call;
// usage is recorded for no meeting. A failed verifier call is logged and the draft is used.
// Errors: the synthesis call's text unchanged, "digest synthesis returned no JSON object", and
// "digest JSON parse failed: {reader's message}".
support::Result<DigestSynthesis> synthesize_digest(const MeetingLlmServices& services, std::string_view material,
                                                   const MeetingLlmConfig& config);

}  // namespace hesk::meeting
