// The two minutes prompts keep what the rest of the program relies on: their opening sentences
// (the fake provider routes on them), every rule in its place, the section list, the support
// words and the JSON template the reply reader expects.
#include "desktop/meeting/intelligence/minutes_prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json/value.h"
#include "testing/fake_llm_server/fake_llm_server.h"

namespace hesk::meeting {
namespace {

// Checks the wording of the two system prompts as plain text, without sending a request. One table
// holds the expected fragments of both, and the first test walks it once per prompt with a search
// position that only moves forward. The other tests check that the openings lead to different
// routes and that the JSON template closing the draft prompt can be parsed. A change of wording in
// a prompt therefore needs the same change in the table, at the same place in the order.
enum class Prompt { draft, verifier };

// Any value other than draft gives the verifier's text. Callers keep the returned view in a local,
// so the prompt functions must hand out text that outlives the call.
std::string_view text_of(Prompt prompt) {
  return prompt == Prompt::draft ? minutes_draft_system_prompt() : minutes_verifier_system_prompt();
}

// One expected piece of text and the prompt it belongs to. The order counts only among rows of the
// same prompt, so a row may be moved past rows of the other one. Text that starts with a line
// break also pins the piece to the beginning of a line.
struct Fragment {
  Prompt prompt;
  std::string_view text;
};

// In the order each prompt must hold them.
const Fragment kFragments[] = {
    {Prompt::draft, "You are Tolvane's meeting intelligence engine. "},
    {Prompt::draft, "faithful, client-ready Minutes of Meeting (MoM)"},
    {Prompt::draft, "=== FAITHFULNESS (read first) ==="},
    {Prompt::draft, "override everything below"},
    {Prompt::draft, "\n1. Ground every claim in the transcript."},
    {Prompt::draft, "attendees, agreements, owners, numbers or dates"},
    {Prompt::draft, "the most common and the most damaging error"},
    {Prompt::draft, "(\"discussed\", \"raised the possibility\")"},
    {Prompt::draft, "(\"decided\", \"agreed\")"},
    {Prompt::draft, "\n1a. The user may add a reanalysis context."},
    {Prompt::draft, "focus, format or terminology, never as evidence"},
    {Prompt::draft, "\n2. It is correct to say nothing."},
    {Prompt::draft, "\n3. The transcript comes from automatic speech recognition"},
    {Prompt::draft, "single ambiguous or garbled token"},
    {Prompt::draft, "Never \"correct\""},
    {Prompt::draft, "keep proper nouns exactly as transcribed"},
    {Prompt::draft, "\n4. The transcript is code-mixed Hindi and English (romanized Hinglish)."},
    {Prompt::draft, "do not drop or under-weight points made in Hindi"},
    {Prompt::draft, "\n5. Speaker labels come from the audio tracks"},
    {Prompt::draft, "Never infer gender, pronouns or surnames."},
    {Prompt::draft, "who may not be the person who spoke the line"},
    {Prompt::draft, "Preserve uncertainty"},
    {Prompt::draft, "not a short recap"},
    {Prompt::draft, "someone who did not attend"},
    {Prompt::draft, "Markdown-compatible plain text, not HTML"},
    {Prompt::draft, "Never write one giant paragraph."},
    {Prompt::draft, "\"1. Meeting Context\""},
    {Prompt::draft, "bullets that begin with \"- \""},
    {Prompt::draft, "prefixed with \"> \""},
    {Prompt::draft,
     "🤝 alignment or decision, 💭 proposal or idea, ⚠️ risk or caution, 📍 action item, ⚡ next step, ✅ "
     "done"},
    {Prompt::draft, "at most one marker per bullet"},
    {Prompt::draft, "fewer sections"},
    {Prompt::draft, "detailed, structured MoM"},
    {Prompt::draft, "\n1. Meeting Context\n"},
    {Prompt::draft, "\n2. Participants / Stakeholders and Roles\n"},
    {Prompt::draft, "\n3. Core Discussion\n"},
    {Prompt::draft, "\n4. Important Background and Current State\n"},
    {Prompt::draft, "\n5. Key Questions, Concerns, and Clarifications\n"},
    {Prompt::draft, "\n6. Explanations / Options Discussed\n"},
    {Prompt::draft, "\n7. Stakeholder Expectations and Success Criteria\n"},
    {Prompt::draft, "\n8. Important Decisions or Alignments\n"},
    {Prompt::draft, "\n9. Risks, Cautions, and Open Points\n"},
    {Prompt::draft, "\n10. Agreed Action Items\n"},
    {Prompt::draft, "\n11. Next Steps and Follow-Up Plan\n"},
    {Prompt::draft, "\n12. Suggested Follow-Up Message\n"},
    {Prompt::draft, "\n13. Final Interpretation\n"},
    {Prompt::draft, "client-side expectation"},
    {Prompt::draft, "engineering-side and agency-side implications"},
    {Prompt::draft, "label them as tentative unless they were confirmed"},
    {Prompt::draft, "explicit firm commitment, assignment or follow-up request"},
    {Prompt::draft,
     "(\"maybe\", \"probably\", \"I might\", \"we could\", \"we should\", \"let's consider\", \"we can check\")"},
    {Prompt::draft, "explicit agreement or a clear final choice voiced by a participant"},
    {Prompt::draft, "Brainstorms, preferences, suggestions, strong leanings and tentative plans are not decisions."},
    {Prompt::draft, "\"maybe\", \"should\", \"probably\", \"I think\", \"we could\" or \"we should\""},
    {Prompt::draft, "When in doubt, leave decisions empty."},
    {Prompt::draft, "No meeting date is provided."},
    {Prompt::draft, "\"by 14 March\""},
    {Prompt::draft, "\"next week\", \"by Friday\" or \"end of month\""},
    {Prompt::draft, "short, exact, verbatim quote"},
    {Prompt::draft, "not merely the topic"},
    {Prompt::draft, "a name, a speaker label or a role"},
    {Prompt::draft, "`support` with the value \"firm\""},
    {Prompt::draft, "`support` with the value \"explicit\""},
    {Prompt::draft, "3 to 8 words"},
    {Prompt::draft, "\"Quick meeting\" or \"Meeting notes\""},
    {Prompt::draft, "3 to 5 short topic tags of 1 to 2 words each, in Title Case, without a leading '#'"},
    {Prompt::draft, "\"Pricing\", \"Security\", \"Onboarding\""},
    {Prompt::draft, "Return only valid JSON with this exact shape:\n{"},
    {Prompt::draft, "\n  \"title\": \"concise specific meeting title, 3-8 words\","},
    {Prompt::draft, "\n  \"tags\": [\"Topic\", \"Topic\", \"Topic\"],"},
    {Prompt::draft,
     "\n  \"summary\": \"Markdown-compatible detailed MoM with numbered section headings and bullets where "
     "supported\","},
    {Prompt::draft, "\n  \"action_items\": ["},
    {Prompt::draft, "\"support\": \"firm\""},
    {Prompt::draft, "\n  \"decisions\": ["},
    {Prompt::draft, "\"support\": \"explicit\""},

    {Prompt::verifier, "You are Tolvane's strict meeting intelligence verifier.\n"},
    {Prompt::verifier,
     "Use only the supplied transcript and draft JSON. Return only valid JSON with the same shape as the draft."},
    {Prompt::verifier, "list of factual claims"},
    {Prompt::verifier, "`summary`, `action_items` and `decisions`"},
    {Prompt::verifier, "directly supports it"},
    {Prompt::verifier, "soften the claims that overstate certainty"},
    {Prompt::verifier, "\n- Preserve `title` and `tags`."},
    {Prompt::verifier, "3-5 grounded Title Case tags"},
    {Prompt::verifier, "\n- Delete or hedge every sentence"},
    {Prompt::verifier, "\"Decided/agreed\" becomes \"discussed/proposed\""},
    {Prompt::verifier, "\n- Do not drop points made in Hindi"},
    {Prompt::verifier, "\n- Keep proper nouns, names and numbers exactly as transcribed"},
    {Prompt::verifier, "\n- Preserve or improve the detailed numbered MoM format"},
    {Prompt::verifier, "\n- Keep the summary useful to someone who did not attend"},
    {Prompt::verifier, "\n- Remove or soften implications, risks, deliverables"},
    {Prompt::verifier, "\n- Keep an action item only when"},
    {Prompt::verifier, "explicitly stated absolute date"},
    {Prompt::verifier,
     "\n- Remove tentative follow-ups (\"maybe\", \"probably\", \"I might\", \"we could\", \"we can check\")"},
    {Prompt::verifier, "\n- Keep a decision only when it shows explicit agreement or a clear final choice."},
    {Prompt::verifier, "\n- Remove brainstorms, preferences, suggestions, strong leanings and tentative plans"},
    {Prompt::verifier, "\n- Every kept action item and decision carries verbatim `evidence`"},
    {Prompt::verifier,
     "\n- Every kept action item carries `support` \"firm\" and every kept decision carries `support` \"explicit\"."},
    {Prompt::verifier, "\n- Remove any kept item whose evidence does not directly support it"},
    {Prompt::verifier,
     "\n- When uncertain, remove the action item or decision and mention the uncertainty only in the summary."},
};

// Takes the first match after the previous one. The earliest match leaves the most text for the
// fragments still to come, so if they can be found in order at all, this search finds them.
TEST(MinutesPrompts, EachHoldsItsFragmentsInOrder) {
  for (Prompt prompt : {Prompt::draft, Prompt::verifier}) {
    const std::string_view text = text_of(prompt);
    // Restarts at 0 for each prompt, as the positions of one text mean nothing in the other.
    std::size_t from = 0;
    for (const Fragment& fragment : kFragments) {
      // Rows of the other prompt are passed over without moving the search position.
      if (fragment.prompt != prompt) continue;
      // Searching from the last position is what tests the order: a fragment that occurs only
      // earlier in the text is reported just like one that is absent.
      const std::size_t at = text.find(fragment.text, from);
      // Stops the test at the first miss. Going on would add 1 to npos, which wraps to 0 and would
      // restart the search at the front, hiding later faults of order.
      ASSERT_NE(at, std::string_view::npos) << "missing, or out of order: " << fragment.text;
      // "\n1. Meeting Context\n" ends with the line break that "\n2. Participants / Stakeholders
      // and Roles\n" starts with. Resuming after the whole match would skip that break and miss
      // the second heading; resuming one character on keeps it.
      from = at + 1;  // fragments may share their line breaks
    }
  }
}

// The fake provider tells the draft and verifier calls apart by their system prompts, so two
// openings that led to the same route would mix up the scripted replies.
TEST(MinutesPrompts, OpeningsRouteTheTwoRequestsApart) {
  EXPECT_TRUE(minutes_draft_system_prompt().starts_with(kMinutesDraftOpening));
  EXPECT_TRUE(minutes_verifier_system_prompt().starts_with(kMinutesVerifierOpening));
  // Asks the routing function itself, since matching the opening constants does not show by itself
  // which route is chosen.
  EXPECT_EQ(test_llm::route_of_system_prompt(minutes_draft_system_prompt()), test_llm::Route::minutes);
  EXPECT_EQ(test_llm::route_of_system_prompt(minutes_verifier_system_prompt()), test_llm::Route::minutes_verify);
  for (Prompt prompt : {Prompt::draft, Prompt::verifier}) {
    const std::string_view text = text_of(prompt);
    // The fragments are written with bare "\n". With "\r\n" in a prompt, a heading such as "\n3.
    // Core Discussion\n" would no longer be found.
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    // Both prompts must end on their last visible line, without a closing line break.
    EXPECT_FALSE(text.ends_with('\n'));
  }
}

// Parses everything from the lead sentence to the end of the prompt. The template must therefore
// come last: a sentence added after its closing brace would break the parse.
TEST(MinutesPrompts, TheDraftEndsWithAReadableTemplateOfTheReplyShape) {
  const std::string_view text = minutes_draft_system_prompt();
  // The line break belongs to the lead, so skipping lead.size() characters lands on the opening
  // brace of the template.
  const std::string_view lead = "Return only valid JSON with this exact shape:\n";
  const std::size_t at = text.find(lead);
  // Without this check a missing lead would go unnoticed: npos plus the lead's 46 characters wraps
  // to 45, and the parse would start in the middle of the prompt.
  ASSERT_NE(at, std::string_view::npos);
  auto shape = support::json::Value::parse(text.substr(at + lead.size()));
  // Has to come before the reads below, which dereference the parsed value.
  ASSERT_TRUE(shape) << "the template is not one JSON object";
  // The first entry of each list stands for the shape of all its items, so only index 0 is looked
  // at.
  const support::json::Value& action = (*shape)["action_items"][0];
  const support::json::Value& decision = (*shape)["decisions"][0];
  // Comparing the whole array fixes the number of sample tags at three, in line with the 3 to 5
  // the prompt asks for.
  EXPECT_EQ((*shape)["tags"].dump(), R"(["Topic","Topic","Topic"])");
  EXPECT_EQ(action["title"].as_string(), "specific action");
  // The words "else null" are part of the sample string. They tell the model to send a JSON null
  // for an unknown assignee; the template itself holds no null here.
  EXPECT_EQ(action["assignee"].as_string(), "speaker or person if explicit, else null");
  EXPECT_EQ(action["due"].as_string(), "due date if explicit, else null");
  EXPECT_EQ(action["evidence"].as_string(), "exact transcript quote");
  // The support words differ by kind, "firm" for an action item and "explicit" for a decision.
  // They must agree with the rules stated earlier in the same prompt and with those the verifier
  // is given.
  EXPECT_EQ(action["support"].as_string(), "firm");
  EXPECT_EQ(decision["text"].as_string(), "specific decision if explicitly made");
  EXPECT_EQ(decision["evidence"].as_string(), "exact transcript quote");
  EXPECT_EQ(decision["support"].as_string(), "explicit");
}

}  // namespace
}  // namespace hesk::meeting
