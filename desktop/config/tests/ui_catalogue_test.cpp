/*
 * Checks the embedded UI catalogue and its parser from three sides. The first test holds the names
 * in the parsed catalogue to spelling rules, the second pins its size and some sample entries, and
 * the third feeds small broken documents to parse_ui_catalogue and looks for a fragment of the
 * error text. The first two read the shared instance from ui_catalogue(), which panics when the
 * embedded text does not parse, so such a text stops the run before an expectation is reached.
 */
#include "desktop/config/ui_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace hesk::config {
namespace {

// The first character must be a lower-case letter, so "get_history" passes while "_x", "2x" and
// the empty string fail. The cast matters because std::islower is undefined for the negative
// values a plain char can hold.
bool snake_case(const std::string& s) {
  return !s.empty() && std::islower(static_cast<unsigned char>(s[0])) && std::all_of(s.begin(), s.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
  });
}
// No separator is accepted: "recordingId" passes, "recording_id" fails.
bool camel_case(const std::string& s) {
  return !s.empty() && std::islower(static_cast<unsigned char>(s[0])) &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}
// Digits are refused here, unlike in snake_case: "voice-status" passes, "step-2" does not.
bool kebab_case(const std::string& s) {
  return !s.empty() && std::islower(static_cast<unsigned char>(s[0])) && std::all_of(s.begin(), s.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || c == '-';
  });
}

TEST(UiCatalogue, EmbeddedCatalogueFollowsTheNamingRules) {
  const UiCatalogue& c = ui_catalogue();
  for (const UiCommand& command : c.commands) {
    EXPECT_TRUE(snake_case(command.name)) << command.name;
    for (const auto* keys : {&command.args, &command.optional}) {
      for (const auto& key : *keys) EXPECT_TRUE(camel_case(key)) << command.name << " key " << key;
    }
  }
  // Each of these fails kebab_case through an underscore, a slash or a colon. The last loop
  // requires them all to be in the catalogue, so a name has to leave this list when its event
  // goes.
  const std::vector<std::string> exceptions{"learning_saved", "meeting/request-stop", "tolvane://apply-update",
                                            "tolvane://apply-update-failed"};
  for (const UiEvent& event : c.events) {
    bool listed_exception = std::find(exceptions.begin(), exceptions.end(), event.name) != exceptions.end();
    EXPECT_TRUE(kebab_case(event.name) || listed_exception) << event.name;
  }
  for (const auto& name : exceptions) EXPECT_NE(c.event(name), nullptr) << name;
}

TEST(UiCatalogue, HoldsTheCommandsAndEventsThePagesUse) {
  const UiCatalogue& c = ui_catalogue();
  EXPECT_EQ(c.commands.size(), 135u);
  // An event with two senders counts under both, so the three totals may add up to more than the
  // number of events.
  auto from = [&](const char* sender) {
    return std::count_if(c.events.begin(), c.events.end(), [&](const UiEvent& e) {
      return std::find(e.senders.begin(), e.senders.end(), sender) != e.senders.end();
    });
  };
  EXPECT_EQ(from("core"), 44);
  EXPECT_EQ(from("frontend"), 2);
  EXPECT_EQ(from("window"), 4);

  struct Case {
    const char* command;
    std::vector<std::string> args;
    std::vector<std::string> optional;
  };
  // Keys are compared as vectors, so their order counts too: "limit" has to come before "before".
  const Case cases[] = {
      {"bootstrap", {}, {}},
      {"get_history", {"limit", "before"}, {}},
      {"set_status_bar_persistent", {"persistent", "reason"}, {"interactive"}},
      {"confirm_term", {"term", "original", "action", "recordingId", "context"}, {}},
      {"meeting_engine_digest_chat",
       {"requestId", "question", "summary", "transcriptOverride", "notes", "refs", "digestSummary"},
       {}},
  };
  for (const Case& k : cases) {
    const UiCommand* command = c.command(k.command);
    // ASSERT ends the test here, before a null pointer is read below.
    ASSERT_NE(command, nullptr) << k.command;
    EXPECT_EQ(command->args, k.args) << k.command;
    EXPECT_EQ(command->optional, k.optional) << k.command;
  }
  ASSERT_NE(c.event("voice-status"), nullptr);
  EXPECT_EQ(c.event("voice-status")->fields,
            (std::vector<std::string>{"phase", "transcript", "run_id", "recording_id"}));
  EXPECT_EQ(c.command("toggle_recording"), nullptr) << "not called by the pages";
}

TEST(UiCatalogue, MalformedCataloguesAreRejected) {
  struct Case {
    const char* name;
    const char* json;
    const char* error_part;
  };
  // The error part shows which check answered. A repeated "commands" key is turned down by the
  // JSON parser itself, hence "not JSON" and not "twice".
  const Case cases[] = {
      {"not json", "{", "not JSON"},
      {"extra section", R"({"commands":[],"events":[],"more":[]})", "unknown key"},
      {"missing events", R"({"commands":[]})", "needs the lists"},
      {"duplicate command", R"({"commands":[{"name":"a","args":[]},{"name":"a","args":[]}],"events":[]})", "twice"},
      {"unnamed command", R"({"commands":[{"args":[]}],"events":[]})", "no name"},
      {"args not a list", R"({"commands":[{"name":"a","args":"x"}],"events":[]})", "not a list"},
      {"arg not text", R"({"commands":[{"name":"a","args":[1]}],"events":[]})", "non-text"},
      {"unknown command key", R"({"commands":[{"name":"a","args":[],"ret":1}],"events":[]})", "unknown key"},
      {"unknown sender", R"({"commands":[],"events":[{"name":"e","senders":["shell"],"fields":[]}]})",
       "unknown sender"},
      {"event without fields", R"({"commands":[],"events":[{"name":"e","senders":["core"]}]})", "missing"},
      {"duplicate json key", R"({"commands":[],"commands":[],"events":[]})", "not JSON"},
  };
  for (const Case& c : cases) {
    auto result = parse_ui_catalogue(c.json);
    // An accepted document has no error() to read, so the test must stop here.
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
  }
}

}  // namespace
}  // namespace hesk::config
