/*
 * Tests how a spoken transcript is matched to a developer project, from the text forms up to the
 * stored profiles. Most tests build profiles in memory, run the matcher and compare outcome, label
 * and candidates, which a helper folds into short strings so that order, matched term and length
 * are checked together. Others pin the context limit and the exact JSON. The last one goes through
 * the command, with a profile file in a temporary folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/assistant/developer_match.h"
#include "desktop/assistant/developer_match_text.h"
#include "support/json/record.h"

namespace hesk::assistant {
namespace {

DeveloperProjectProfile match_profile(std::string id, std::string name, std::vector<std::string> aliases = {},
                                      bool enabled = true) {
  DeveloperProjectProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.aliases = std::move(aliases);
  // Built from the member because the parameter has already been moved from.
  p.context = "context of " + p.name;
  p.enabled = enabled;
  return p;
}

// "name:matched_alias:match_len" of each candidate, for compact expectations.
std::vector<std::string> summary(const DeveloperContextMatch& match) {
  std::vector<std::string> out;
  // The matched alias keeps the profile's own spelling, while the length counts its compact form:
  // "Order-Service" gives 12, not 13, as the hyphen is left out.
  for (const auto& c : match.candidates)
    out.push_back(c.name + ":" + c.matched_alias + ":" + std::to_string(c.match_len));
  return out;
}

TEST(MatchText, NormalisedAndCompactForms) {
  struct Case {
    const char* input;
    const char* normalized;
    const char* compact;
  };
  // Runs of other characters become one space, the ends are trimmed, and the compact form drops
  // the spaces too: "  Order-Service 2.0!" becomes "order service 2 0", then "orderservice20".
  // Letters and digits outside ASCII stay, and "ß" is not expanded to "ss". Input without a letter
  // or digit gives two empty strings.
  const Case cases[] = {
      {"  Order-Service 2.0!", "order service 2 0", "orderservice20"},
      {"C++ / .NET", "c net", "cnet"},
      {"!!!", "", ""},
      {"", "", ""},
      {"ÉCOLE Ünï", "école ünï", "écoleünï"},
      // Full mapping: capital I with dot becomes i and a combining dot, which is no letter.
      {"\xC4\xB0stanbul", "i stanbul", "istanbul"},
      {"Straße ٣ Ⅻ", "straße ٣ ⅻ", "straße٣ⅻ"},
      {"tab\tand\nnewline", "tab and newline", "tabandnewline"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_match_text(c.input), c.normalized) << c.input;
    EXPECT_EQ(compact_match_key(c.input), c.compact) << c.input;
  }
}

TEST(DeveloperMatch, OutcomesFromTheTranscript) {
  struct Case {
    const char* name;
    const char* transcript;
    // In the row with a shared id, "Orders" hits with length 6 and "Billing" then replaces it with
    // 14. "Order" does not hit at all, since it is just part of the word "orders".
    std::vector<DeveloperProjectProfile> profiles;
    const char* outcome;
    const char* label;
    // Strongest first, and the order counts. In the tie row "beta" and "Zeta" both have length 4;
    // "beta" leads although a plain byte comparison and the ids "a" and "z" would each put "Zeta"
    // first.
    std::vector<std::string> candidates;
  };
  // Several rows fix how many neighbouring words may be joined. For the alias "abc", "ab c" needs
  // two words and hits, while "a b c" needs three and misses. The four-word alias "ab cd ef gh" is
  // found in "abc def gh" by joining three words into "abcdefgh", length 8. The five-word alias
  // "ab c d e f" would need all five words of "a b cd e f", one more than the widest window.
  const Case cases[] = {
      {"longest term decides the project",
       "the order service api is down",
       {match_profile("a", "Orders", {"order service"}), match_profile("b", "Gateway", {"api"})},
       "project",
       "Using Context: Orders",
       {"Orders:order service:12", "Gateway:api:3"}},
      {"equal strength is ambiguous, by ASCII-lower-cased name, a weaker third after",
       "zeta and beta broke the db",
       {match_profile("a", "Zeta"), match_profile("z", "beta"), match_profile("x", "Db")},
       "ambiguous",
       "Ambiguous Project Match",
       {"beta:beta:4", "Zeta:Zeta:4", "Db:Db:2"}},
      {"the longer alias wins inside one profile",
       "billing service broke",
       {match_profile("b", "Billing", {"billing service"})},
       "project",
       "Using Context: Billing",
       {"Billing:billing service:14"}},
      {"words run together hit a hyphenated alias",
       "my webapp crashed",
       {match_profile("w", "Storefront", {"Web-App"})},
       "project",
       "Using Context: Storefront",
       {"Storefront:Web-App:6"}},
      {"an alias run together hits spaced words",
       "the code base is slow",
       {match_profile("c", "Monolith", {"CodeBase"})},
       "project",
       "Using Context: Monolith",
       {"Monolith:CodeBase:8"}},
      {"hyphenated words are spaced words",
       "the code-base is slow",
       {match_profile("c", "Monolith", {"CodeBase"})},
       "project",
       "Using Context: Monolith",
       {"Monolith:CodeBase:8"}},
      {"a one-letter alias only hits a whole word",
       "fix x now",
       {match_profile("x", "Xylo", {"X"})},
       "project",
       "Using Context: Xylo",
       {"Xylo:X:1"}},
      {"a one-letter alias is not joined into a longer word",
       "fix xy now",
       {match_profile("x", "Xylo", {"X"})},
       "none",
       "No Project Context",
       {}},
      {"case and punctuation do not matter",
       "ORDER SERVICE!!",
       {match_profile("o", "Orders", {"Order-Service"})},
       "project",
       "Using Context: Orders",
       {"Orders:Order-Service:12"}},
      {"part of a word is no hit",
       "the apis are rapid",
       {match_profile("g", "Gateway", {"api"})},
       "none",
       "No Project Context",
       {}},
      {"only disabled profiles",
       "the order service",
       {match_profile("o", "Orders", {"order service"}, false)},
       "none",
       "No Project Context",
       {}},
      {"no profiles", "the order service", {}, "none", "No Project Context", {}},
      {"empty transcript", "", {match_profile("o", "Orders")}, "none", "No Project Context", {}},
      {"punctuation-only transcript",
       "?!... --",
       {match_profile("o", "Orders", {"--"})},
       "none",
       "No Project Context",
       {}},
      {"a one-word alias joins at most two words",
       "a b c",
       {match_profile("l", "Letters", {"abc"})},
       "none",
       "No Project Context",
       {}},
      {"a one-word alias joins two words",
       "ab c",
       {match_profile("l", "Letters", {"abc"})},
       "project",
       "Using Context: Letters",
       {"Letters:abc:3"}},
      {"a four-word alias joins up to four words",
       "x abc def gh y",
       {match_profile("l", "Letters", {"ab cd ef gh"})},
       "project",
       "Using Context: Letters",
       {"Letters:ab cd ef gh:8"}},
      {"no window is wider than four words",
       "a b cd e f",
       {match_profile("l", "Letters", {"ab c d e f"})},
       "none",
       "No Project Context",
       {}},
      {"profiles sharing an id count once, the later only when longer",
       "orders and billing service",
       {match_profile("same", "Orders"), match_profile("same", "Billing", {"billing service"}),
        match_profile("same", "Order")},
       "project",
       "Using Context: Billing",
       {"Billing:billing service:14"}},
  };
  for (const Case& c : cases) {
    DeveloperContextMatch match = match_developer_context(c.transcript, c.profiles);
    // The case name is streamed into each check because a failure inside the loop would not
    // otherwise tell which row it came from.
    EXPECT_EQ(match.outcome, c.outcome) << c.name;
    EXPECT_EQ(match.label, c.label) << c.name;
    EXPECT_EQ(summary(match), c.candidates) << c.name;
    if (match.outcome == "project") {
      // An assertion that stops the test, because the next line dereferences the optional and that
      // is undefined when it is empty.
      ASSERT_TRUE(match.project.has_value()) << c.name;
      EXPECT_EQ(*match.project, match.candidates.front()) << c.name;
    } else {
      EXPECT_FALSE(match.project.has_value()) << c.name;
    }
  }
}

TEST(DeveloperMatch, EqualNamesTieByIdAndTheNameBeatsAnEqualAlias) {
  // Same match length and same lower-cased name: the id order of the map decides.
  auto match = match_developer_context("orders", {match_profile("b", "Orders"), match_profile("a", "ORDERS")});
  // Stops here on a wrong count, since the lines below index both elements.
  ASSERT_EQ(match.candidates.size(), 2u);
  // Profile "b" was passed first, so this also shows that the input order does not decide the tie.
  EXPECT_EQ(match.candidates[0].id, "a");
  EXPECT_EQ(match.candidates[1].id, "b");
  // Within one profile an alias as long as the name does not replace it.
  auto one = match_developer_context("web app", {match_profile("w", "Web App", {"web-app"})});
  // Name and alias both compact to "webapp", length 6, so the spelling reported is what tells
  // which of them was kept.
  EXPECT_EQ(one.project->matched_alias, "Web App");
}

TEST(DeveloperMatch, TheCandidateCarriesTheContextCutTo8000Characters) {
  DeveloperProjectProfile p = match_profile("a", "Orders");
  std::string context;
  // Each "é" takes two bytes in UTF-8, so a limit counted in bytes would give a different result
  // from one counted in characters.
  for (int i = 0; i < 8005; ++i) context += "\xC3\xA9";
  p.context = context;
  const std::vector<DeveloperProjectProfile> profiles{p};
  auto match = match_developer_context("orders", profiles);
  ASSERT_TRUE(match.project.has_value());
  // 8000 characters of two bytes make 16000 bytes; the last five characters are cut off.
  EXPECT_EQ(match.project->context, context.substr(0, 16000));
  // The caller's profile still has all 16010 bytes, so the cut touches the candidate's copy alone.
  EXPECT_EQ(profiles[0].context, context);
}

TEST(DeveloperMatch, JsonFormHasNullProjectAndKeysInOrder) {
  // Compares the encoded text, so the key order and the explicit null project are part of what is
  // checked. Reordering or renaming a key fails here.
  EXPECT_EQ(support::json::encode(no_project_match()),
            R"({"outcome":"none","label":"No Project Context","project":null,"candidates":[]})");
  auto match = match_developer_context("orders", {match_profile("a", "Orders")});
  // The matched project is written twice in full, once as the project and once as the first
  // candidate.
  EXPECT_EQ(support::json::encode(match),
            R"({"outcome":"project","label":"Using Context: Orders","project":{"id":"a","name":"Orders",)"
            R"("context":"context of Orders","matched_alias":"Orders","match_len":6},"candidates":[{"id":"a",)"
            R"("name":"Orders","context":"context of Orders","matched_alias":"Orders","match_len":6}]})");
}

TEST(DeveloperMatch, TheCommandMatchesStoredProfilesWhileTheModeIsOff) {
  core::testing::TempFolder temp;
  ASSERT_TRUE(temp.ok());
  core::FixedFolderProvider folders;
  folders.local_app_data_folder = temp.path();
  // No profile file has been written at this point, so this covers the missing file: it gives the
  // plain no-match result.
  EXPECT_EQ(developer_match_context(folders, "orders"), no_project_match());
  // The mode is off at the top level, yet profile "a", which has no enabled key of its own, must
  // still match. Profile "b" is switched off and must stay out although the transcript below
  // contains "gone".
  temp.write("Glossmere/developer_context_profiles.json",
             R"({"enabled":false,"profiles":[{"id":"a","name":" Orders "},{"id":"b","name":"Gone","enabled":false}]})");
  auto match = developer_match_context(folders, "orders and gone");
  EXPECT_EQ(match.outcome, "project");
  // Stored content, not normalised: the name keeps its spaces.
  EXPECT_EQ(match.project->name, " Orders ");
  // The length is 6 for the letters of "orders", not 8 with the two stored spaces.
  EXPECT_EQ(summary(match), (std::vector<std::string>{" Orders : Orders :6"}));
}

}  // namespace
}  // namespace hesk::assistant
