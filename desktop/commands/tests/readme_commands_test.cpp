// Keeps the README's list of missing commands true: a command the README or the front end
// names that still answers "not available" must be listed under "What it lacks on Linux so
// far", and a command listed there must still answer so. A listed name ending in "*" stands
// for every command that begins with the rest of it, save those named after it as
// "except `a`, `b` and `c`", which must be there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/paths/fixed_folder_provider.h"
#include "desktop/commands/command_table.h"
#include "desktop/commands/install.h"
#include "desktop/shell/testing/app_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = TOLVANE_SOURCE_DIR;
constexpr std::string_view kLacksHeading = "## What it lacks on Linux so far";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The section's text, up to the next heading of the same level; empty when there is none.
std::string lacks_section(const std::string& readme) {
  const auto start = readme.find(kLacksHeading);
  if (start == std::string::npos) return {};
  const auto body = start + kLacksHeading.size();
  const auto end = readme.find("\n## ", body);
  return readme.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

// Every `word` in backticks that is a command name, or a name with a final "*".
std::set<std::string> backticked(const std::string& text) {
  static const std::regex kCode("`([a-z][a-z0-9_]*\\*?)`");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kCode), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// Every quoted string of the front end's sources that is exactly a command name.
std::set<std::string> named_by_front_end(const std::set<std::string>& commands) {
  static const std::regex kQuoted("['\"`]([a-z][a-z0-9_]*)['\"`]");
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceRoot / "frontend" / "src")) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".ts" && extension != ".tsx")) continue;
    const std::string text = read_text(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), kQuoted), end; it != end; ++it) {
      if (commands.contains((*it)[1])) out.insert((*it)[1]);
    }
  }
  return out;
}

// The commands a glob leaves out: "`name*` except `a`, `b` and `c`".
std::map<std::string, std::set<std::string>> glob_exceptions(const std::string& text) {
  static const std::regex kExcept("`([a-z][a-z0-9_]*\\*)` except ((?:`[a-z][a-z0-9_]*`(?:, | and |, and )?)+)");
  std::map<std::string, std::set<std::string>> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kExcept), end; it != end; ++it) {
    out[(*it)[1]] = backticked((*it)[2]);
  }
  return out;
}

bool matches(const std::string& entry, const std::string& command) {
  if (entry.ends_with('*')) return command.starts_with(std::string_view(entry).substr(0, entry.size() - 1));
  return entry == command;
}

bool listed(const std::set<std::string>& listing, const std::map<std::string, std::set<std::string>>& exceptions,
            const std::string& command) {
  return std::any_of(listing.begin(), listing.end(), [&](const std::string& entry) {
    auto left_out = exceptions.find(entry);
    if (left_out != exceptions.end() && left_out->second.contains(command)) return false;
    return matches(entry, command);
  });
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "`" : ", `") + name + "`";
  return out;
}

struct ReadmeCommands : ::testing::Test {
  shell::testing::AppFixture fixture;
  std::shared_ptr<const Dispatcher> dispatcher = make_dispatcher(
      fixture.app, CommandServices{std::make_shared<core::FixedFolderProvider>(), support::Env::hermetic(),
                                   std::make_shared<platform::FakeUriOpener>()});
  std::set<std::string> commands = [] {
    std::set<std::string> names;
    for (const CommandSpec& spec : command_table()) names.emplace(spec.name);
    return names;
  }();
  std::string readme = read_text(kSourceRoot / "README.md");
};

TEST_F(ReadmeCommands, EveryNamedCommandThatIsNotAvailableIsListed) {
  const std::string section = lacks_section(readme);
  ASSERT_FALSE(section.empty()) << "README.md has no section \"" << kLacksHeading << "\"";
  const std::set<std::string> listing = backticked(section);
  const auto exceptions = glob_exceptions(section);
  std::set<std::string> named = named_by_front_end(commands);
  for (const std::string& word : backticked(readme)) {
    if (commands.contains(word)) named.insert(word);
  }
  ASSERT_FALSE(named.empty()) << "the front end's sources were not found under " << kSourceRoot;

  std::set<std::string> unlisted;
  for (const std::string& name : named) {
    if (!dispatcher->bound(name) && !listed(listing, exceptions, name)) unlisted.insert(name);
  }
  EXPECT_TRUE(unlisted.empty()) << "these commands answer \"" << kNotAvailableText
                                << "\" but README.md does not list them under \"" << kLacksHeading
                                << "\": " << joined(unlisted);
}

TEST_F(ReadmeCommands, EveryListedCommandIsStillNotAvailable) {
  const std::string section = lacks_section(readme);
  const auto exceptions = glob_exceptions(section);
  std::set<std::string> bound_but_listed;
  std::set<std::string> unknown;
  std::set<std::string> wrongly_excepted;
  std::set<std::string> excepted_names;
  for (const auto& [glob, names] : exceptions) excepted_names.insert(names.begin(), names.end());
  for (const std::string& entry : backticked(section)) {
    if (excepted_names.contains(entry)) continue;  // checked with its glob
    auto left_out = exceptions.find(entry);
    bool matched = false;
    for (const std::string& command : commands) {
      if (!matches(entry, command)) continue;
      matched = true;
      const bool excepted = left_out != exceptions.end() && left_out->second.contains(command);
      if (dispatcher->bound(command) != excepted) (excepted ? wrongly_excepted : bound_but_listed).insert(command);
    }
    // A glob must stand for some command; a plain word may be anything else in code type.
    if (!matched && entry.ends_with('*')) unknown.insert(entry);
    if (left_out == exceptions.end()) continue;
    for (const std::string& command : left_out->second) {
      if (!matches(entry, command)) wrongly_excepted.insert(command);
    }
  }
  EXPECT_TRUE(wrongly_excepted.empty()) << "README.md leaves these out of a glob, but they are missing or outside it: "
                                        << joined(wrongly_excepted);
  EXPECT_TRUE(bound_but_listed.empty()) << "README.md lists these commands as missing, but they are there: "
                                        << joined(bound_but_listed);
  EXPECT_TRUE(unknown.empty()) << "these README.md entries match no command: " << joined(unknown);
}

}  // namespace
}  // namespace hesk::commands
