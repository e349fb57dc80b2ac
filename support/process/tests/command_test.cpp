/*
 * Checks how a Command's environment calls combine with a base list passed to environment(). A
 * table pairs each command with the full list expected from the same base, and the comparison
 * covers order too, so entries must come out sorted by name.
 */
#include "support/process/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support::process {
namespace {

TEST(Command, EnvironmentChangesApplyOnTopOfTheBase) {
  // PATH appears twice so that keeping the last entry would give PATH=/shadowed and fail. "EMPTY="
  // is well formed and must survive, unlike the entry with no equals sign and the one with no
  // name.
  const std::vector<std::string> base = {
      "HOME=/home/x", "PATH=/bin", "LANG=C", "EMPTY=", "PATH=/shadowed", "no-equals-sign", "=nameless"};
  struct Case {
    const char* name;
    Command command;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"unchanged keeps the base, first entry of a name wins, malformed entries dropped",
       Command("p"),
       {"EMPTY=", "HOME=/home/x", "LANG=C", "PATH=/bin"}},
      {"set adds and replaces",
       Command("p").env("NEW", "1").env("LANG", "de_DE"),
       {"EMPTY=", "HOME=/home/x", "LANG=de_DE", "NEW=1", "PATH=/bin"}},
      {"set to empty keeps the name", Command("p").env("HOME", ""), {"EMPTY=", "HOME=", "LANG=C", "PATH=/bin"}},
      {"remove drops a base entry", Command("p").env_remove("PATH"), {"EMPTY=", "HOME=/home/x", "LANG=C"}},
      {"the later call for a name wins",
       Command("p").env("A", "1").env_remove("A").env("B", "2"),
       {"B=2", "EMPTY=", "HOME=/home/x", "LANG=C", "PATH=/bin"}},
      {"clear drops the base and earlier changes", Command("p").env("A", "1").env_clear().env("B", "2"), {"B=2"}},
      {"values may hold equals signs", Command("p").env_clear().env("K", "a=b"), {"K=a=b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.command.environment(base), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace support::process
