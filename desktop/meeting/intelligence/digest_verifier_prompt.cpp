// The verifier pass's instructions: it receives the material and the synthesis pass's raw reply
// and answers with the corrected digest in the draft's shape.
#include "desktop/meeting/intelligence/digest_prompts.h"

namespace hesk::meeting {

namespace {

constexpr std::string_view kDigestVerifierPrompt =
    R"PROMPT(You are Tolvane's strict cross-meeting digest verifier.
Use only the supplied source material and draft JSON.
Return only valid JSON with the same shape as the draft.

Rules:
- Keep the title concise (3-8 words) and specific; replace it only if it is generic, inaccurate or unsupported.
- Keep the executive summary detailed and Markdown-formatted. Remove any claim, decision, risk or expectation that the source material does not support. Never collapse it into one line.
- Keep a decision only when the source shows explicit agreement or a final choice. Merge duplicates and preserve the decision's source-meeting attribution.
- Keep an action item only when the source shows a firm commitment. Set `owner` to null unless a person is explicitly named. Merge duplicates.
- Drop themes, trends and open items that are not grounded in the source material.
- If uncertain about an item, remove it.)PROMPT";

}  // namespace

std::string_view digest_verifier_system_prompt() { return kDigestVerifierPrompt; }

}  // namespace hesk::meeting
