/*
 * Checks the scrub with a made-up home folder and account, so the results don't depend on who runs
 * the tests. The text cases go through one helper that builds both sources from an Identity, while
 * the JSON test builds them itself because it calls scrub_value.
 */
#include <gtest/gtest.h>

#include "core/paths/fixed_folder_provider.h"
#include "core/scrub/privacy_scrub.h"

namespace hesk::core {
namespace {

namespace json = support::json;

// nullopt and an empty string are different set-ups: the first sets nothing, the second sets a
// value that is empty.
struct Identity {
  std::optional<std::string> home;
  std::optional<std::string> user;
};

// Takes the text by value because scrub_text changes its argument, so the table rows stay as
// written for the comparison.
std::string scrubbed(std::string text, const Identity& setup) {
  FixedFolderProvider folders;
  if (setup.home) folders.profile_folder = *setup.home;
  support::Env env = support::Env::hermetic();
  if (setup.user) env.set("USER", *setup.user);
  scrub_text(text, ScrubSources{folders, env});
  return text;
}

TEST(ScrubText, ReplacesHomeAndAccount) {
  // Identities with only one of the two names let a row test one rule without the other covering
  // for it.
  const Identity alice{"/home/alice", "alice"};
  const Identity home_only{"/home/alice", std::nullopt};
  const Identity user_only{std::nullopt, "alice"};
  struct Case {
    const char* name;
    Identity setup;
    std::string text;
    std::string expected;
  };
  // In the row with both rules, the home rule first gives "~/a and /data/alice/b", and the account
  // rule then changes only the second path. The backslash row expects "C:~\x" because the slash
  // that begins the home folder is part of the match.
  const Case cases[] = {
      {"home twice, once inside a longer path", home_only,
       "cwd /home/alice, log /home/alice/.local/share/Tolvane/logs/a.log",
       "cwd ~, log ~/.local/share/Tolvane/logs/a.log"},
      {"home in other letter case stays", home_only, "/HOME/Alice/x", "/HOME/Alice/x"},
      {"home written with backslashes", home_only, "C:\\home\\alice\\x", "C:~\\x"},
      {"trailing slash of the home folder", {"/home/alice/", std::nullopt}, "/home/alice", "~"},
      {"account component", user_only, "/mnt/alice/data and /srv/alice/", "/mnt/~/data and /srv/~/"},
      {"account between backslashes", user_only, "D:\\Users\\alice\\x", "D:\\Users\\~\\x"},
      {"bare account name stays", user_only, "alice said hi", "alice said hi"},
      {"account as part of a component stays", user_only, "/home/alice2/x", "/home/alice2/x"},
      {"account rule runs after the home rule", alice, "/home/alice/a and /data/alice/b", "~/a and /data/~/b"},
      {"root account is not scrubbed", {std::nullopt, "root"}, "/x/root/y", "/x/root/y"},
      {"empty account is not scrubbed", {std::nullopt, ""}, "/x//y", "/x//y"},
      {"no home and no account", {}, "/home/alice/x", "/home/alice/x"},
      {"root folder as home is no rule", {"/", std::nullopt}, "/a/b", "/a/b"},
      {"adjacent occurrences without overlap", user_only, "/alice/alice/", "/~/alice/"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrubbed(c.text, c.setup), c.expected) << c.name;
}

TEST(ScrubText, AccountThatIsNotUnicodeIsNoRule) {
  // The text holds the very component the name would match, so an unchanged result shows that the
  // name was not used.
  EXPECT_EQ(scrubbed("/x/\xFF/y", {std::nullopt, "\xFF"}), "/x/\xFF/y");
}

TEST(ScrubValue, ChangesStringValuesOnly) {
  FixedFolderProvider folders;
  folders.profile_folder = "/home/alice";
  support::Env env = support::Env::hermetic().set("USER", "alice");

  // The first member has the home folder in both key and value, to show that only the value
  // changes. "/tmp/alice/x" can be reached only by the account rule, and the object inside the
  // array checks that the walk goes deeper than one level.
  json::Value value = json::Object{
      {"/home/alice/key", "/home/alice/v"},
      {"list", json::Array{"/tmp/alice/x", 5, true, nullptr, 1.5, json::Object{{"deep", "/home/alice"}}}},
  };
  scrub_value(value, ScrubSources{folders, env});

  json::Value expected = json::Object{
      {"/home/alice/key", "~/v"},
      {"list", json::Array{"/tmp/~/x", 5, true, nullptr, 1.5, json::Object{{"deep", "~"}}}},
  };
  EXPECT_EQ(value, expected) << value.dump();
}

}  // namespace
}  // namespace hesk::core
