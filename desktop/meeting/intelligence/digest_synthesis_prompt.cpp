// The synthesis pass's instructions: the material is a run of meeting blocks (or of partial
// digests), and the answer is one digest object with seven keys.
#include "desktop/meeting/intelligence/digest_prompts.h"

namespace hesk::meeting {

namespace {

// The wording is tied to code elsewhere. The first sentence repeats kDigestSynthesisOpening, the
// block heading follows digest_meeting_block, and the seven keys carry the names of the
// DigestPayload members that fill_digest_content reads, so these must change together. The partial
// digest rule is there because the final merge uses this same prompt. De-duplication is asked of
// the model alone: fill_digest_content drops blank entries but merges nothing. The PROMPT
// delimiter is needed because the text itself contains a closing parenthesis followed by a double
// quote, which would end a plain raw string.
constexpr std::string_view kSynthesisPrompt =
    R"PROMPT(You are Tolvane's cross-meeting digest engine.
The user message holds material from multiple meetings. Each block starts with "### <title> (<date>)" and holds that meeting's summary, decisions and action items. Synthesize all blocks into one combined digest.

Grounding:
- Use only the supplied material.
- Do not invent meetings, people, decisions, dates or action items.
- When the material is itself a set of partial digests, merge them faithfully without adding anything.

Produce:
- `title`: a concise, specific heading of 3-8 words that names the overall theme of the period (for example "Checkout Redesign and Vendor Pricing"). No dates, no quotes, no trailing period. Never generic.
- `executive_summary`: clean Markdown plain text, no HTML. A tight, client-ready overview of the whole period: what was worked on, how the topics progressed, what was decided and what is still open. Use short paragraphs and "- " bullets. Connect related points across meetings where the material supports it; do not merely concatenate the per-meeting summaries.
- `themes`: recurring topics that span the meetings, each with `title`, `detail` (1-3 sentences) and `meetings` (the titles of the meetings that touched the theme). Cluster related discussion and omit one-off trivia. Aim for roughly 3-7 themes for a rich set of meetings, fewer for a small one.
- `decisions`: de-duplicated across meetings, each with `text`, `meeting` (the source meeting's title) and `date`. Include only explicit agreements or final choices. Merge duplicates, keeping the clearest wording and citing the earliest meeting.
- `action_items`: de-duplicated, each with `title`, `owner` (the person if explicitly named, else null), `meeting` and `date`. Include only firm commitments. Merge duplicates.
- `trends`: short bullets on how things changed across the meetings (for example "Support backlog shrank from week to week"). Include them only when the material shows a progression; may be empty.
- `open_items`: questions left unresolved or things still pending across the period; may be empty.

Return only valid JSON with this exact shape:
{
  "title": "concise 3-8 word heading of the period",
  "executive_summary": "Markdown overview of the whole period",
  "themes": [{"title": "theme name", "detail": "1-3 sentences", "meetings": ["meeting title"]}],
  "decisions": [{"text": "the decision", "meeting": "source meeting title", "date": "date if known else empty"}],
  "action_items": [{"title": "the action", "owner": "person if explicit else null", "meeting": "source meeting title", "date": "date if known else empty"}],
  "trends": ["how something changed across the meetings"],
  "open_items": ["an unresolved question or pending item"]
})PROMPT";

}  // namespace

// The view refers to a string literal, which lives as long as the program, so callers may keep it
// without copying. synthesize_digest sends it as the system prompt with the material as the user
// message; nothing is filled in, so the text is the same for each request.
std::string_view digest_synthesis_system_prompt() { return kSynthesisPrompt; }

}  // namespace hesk::meeting
