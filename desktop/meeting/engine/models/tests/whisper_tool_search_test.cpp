/*
 * Runs the whisper tool search over real temporary trees and checks both the path it returns and
 * the warnings it logs. Each case gets a fresh ModelTree, places tools and variables in it, and
 * only then calls sources(), which hands the search the tree's folders, environment and owner.
 * Refusals are read back from a recording logger, so the tests rest on the exact message texts as
 * well as on the result.
 */
#include "desktop/meeting/engine/models/whisper_tool_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "desktop/meeting/engine/models/tests/model_tree.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using support::log::Level;
using testing::ModelTree;

// The reasons the search logged for the candidates it refused.
std::vector<std::string> refusal_reasons(const support::log::testing::RecordingSink& sink) {
  std::vector<std::string> reasons;
  for (const support::log::LogEvent& event : sink.events()) {
    // The message must match the search's own text exactly; if it is reworded there, this list
    // comes back empty and the refusal cases fail.
    if (event.level != Level::Warn || event.message != "[meeting_engine] whisper tool candidate refused") continue;
    for (const support::log::Field& field : event.fields) {
      if (field.key == "reason") reasons.push_back(field.value);
    }
  }
  return reasons;
}

// Makes the tool someone else's: as root by handing it to another user, otherwise by trusting
// another user instead of this one.
void give_to_another_user(ModelTree& tree, const fs::path& tool) {
  // Only root may give a file away. Any other user changes the expected owner instead: run as user
  // 1000, the tool still belongs to 1000 while the tree's owner becomes 1001.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tool.c_str(), 4242, 4242), 0);
  } else {
    tree.owner().user = ::geteuid() + 1;
  }
}

// The expected list holds exactly one reason, so the test also fails if the search meets the same
// tool twice or gives up on it without logging why.
TEST(WhisperToolSearch, ACandidateThatMayNotBeRunIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(ModelTree&, const fs::path& tool)> spoil;
    const char* reason;
  };
  // The modes differ in one write bit: 0757 lets others write but not the group, 0775 the group
  // but not others. Each case thus aims at one reason, for the tool itself or, with the "its
  // folder: " prefix, for its parent.
  const Case cases[] = {
      {"not executable", [](ModelTree&, const fs::path& tool) { fs::permissions(tool, fs::perms(0644)); },
       "it is not executable"},
      {"another user's", [](ModelTree& t, const fs::path& tool) { give_to_another_user(t, tool); },
       "it belongs to another user"},
      {"anyone may write it", [](ModelTree&, const fs::path& tool) { fs::permissions(tool, fs::perms(0757)); },
       "anyone may write to it"},
      {"a shared group may write it",
       [](ModelTree& t, const fs::path& tool) {
         fs::permissions(tool, fs::perms(0775));
         // ModelTree starts with a has_other_members that answers no, so a case about a shared
         // group has to turn the answer to yes itself.
         t.owner().has_other_members = [](gid_t, uid_t) { return true; };
       },
       "other members of its group may write to it"},
      {"anyone may write its folder",
       [](ModelTree&, const fs::path& tool) { fs::permissions(tool.parent_path(), fs::perms(0757)); },
       "its folder: anyone may write to it"},
      {"a shared group may write its folder",
       [](ModelTree& t, const fs::path& tool) {
         fs::permissions(tool.parent_path(), fs::perms(0775));
         t.owner().has_other_members = [](gid_t, uid_t) { return true; };
       },
       "its folder: other members of its group may write to it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same spoiled tool named by the environment, found beside the program and on PATH.
    for (const char* where : {"environment", "beside the program", "PATH"}) {
      SCOPED_TRACE(where);
      ModelTree tree;
      const std::string place(where);
      // The search near the program tries app/bin, app, the root and their debug and release
      // folders, but not "tools", so a tool there can be met only through the variable under test.
      const fs::path folder = place == "beside the program" ? tree.program_folder() : tree.root() / "tools";
      const fs::path tool = tree.tool(folder / "whisper-cli");
      if (place == "environment") tree.set_env("TOLVANE_WHISPER_CPP_BIN", tool.string());
      // The leading entry is absolute but names a folder that is not there. It must neither end
      // the walk nor add a reason to the log.
      if (place == "PATH") tree.set_env("PATH", "/nonexistent-tolvane:" + folder.string());
      // Spoiling has to follow tree.tool(), which sets mode 0755 on the tool and its folder and
      // would undo the change.
      c.spoil(tree, tool);
      support::log::testing::ScopedRecordingLogger logs;

      EXPECT_EQ(find_whisper_tool(tree.sources()), std::nullopt);
      EXPECT_EQ(refusal_reasons(logs.sink()), std::vector<std::string>{c.reason});
    }
  }
}

TEST(WhisperToolSearch, WhereTheToolIsFound) {
  struct Case {
    const char* name;
    std::function<void(ModelTree&)> arrange;
    const char* found;  // below the tree's root; null: none
  };
  // The release case needs one step upwards: nothing is in app/bin or its debug and release
  // folders, so the search moves to app and finds app/release/whisper-cli.
  const Case cases[] = {
      {"beside the program", [](ModelTree& t) { t.tool(t.program_folder() / "whisper-cli"); }, "app/bin/whisper-cli"},
      {"in the release folder above the program",
       [](ModelTree& t) { t.tool(t.root() / "app" / "release" / "whisper-cli"); }, "app/release/whisper-cli"},
      {"the environment's before the program's",
       [](ModelTree& t) {
         t.tool(t.program_folder() / "whisper-cli");
         t.tool(t.root() / "tools" / "whisper-cli");
         // This is the second of the two variables; the first is unset here, so the case also
         // shows that the search moves on to it.
         t.set_env("WHISPER_CPP_BIN", (t.root() / "tools" / "whisper-cli").string());
       },
       "tools/whisper-cli"},
      {"a relative value beside the program, never in the working folder",
       [](ModelTree& t) {
         // Both folders hold the same relative path, so resolving the value against the working
         // folder would return a different file and fail the case.
         t.tool(t.working() / "tools" / "whisper-cli");
         t.tool(t.program_folder() / "tools" / "whisper-cli");
         t.set_env("TOLVANE_WHISPER_CPP_BIN", "tools/whisper-cli");
       },
       "app/bin/tools/whisper-cli"},
      {"a relative value only in the working folder is none",
       [](ModelTree& t) {
         t.tool(t.working() / "tools" / "whisper-cli");
         t.set_env("TOLVANE_WHISPER_CPP_BIN", "tools/whisper-cli");
       },
       nullptr},
      {"a value starting with ~/ under HOME",
       [](ModelTree& t) {
         t.tool(t.home() / "bin" / "whisper-cli");
         t.set_env("TOLVANE_WHISPER_CPP_BIN", "~/bin/whisper-cli");
       },
       "home/bin/whisper-cli"},
      {"a refused environment value gives way to the tool beside the program",
       [](ModelTree& t) {
         // Write permission for others makes this tool unusable, yet the refusal must not end the
         // search.
         fs::permissions(t.tool(t.root() / "tools" / "whisper-cli"), fs::perms(0757));
         t.tool(t.program_folder() / "whisper-cli");
         t.set_env("TOLVANE_WHISPER_CPP_BIN", (t.root() / "tools" / "whisper-cli").string());
       },
       "app/bin/whisper-cli"},
      {"whisper-cli on PATH, a relative entry skipped",
       [](ModelTree& t) {
         t.tool(t.working() / "whisper-cli");
         t.tool(t.root() / "path-b" / "whisper-cli");
         // The dot is skipped as a relative entry, and path-a is never created, so the match has
         // to come from the third entry.
         t.set_env("PATH", ".:" + (t.root() / "path-a").string() + ":" + (t.root() / "path-b").string());
       },
       "path-b/whisper-cli"},
      {"a program called main on PATH is not the tool",
       [](ModelTree& t) {
         // The file has the modes of a usable tool; only its name keeps it from matching.
         t.tool(t.root() / "path-a" / "main");
         t.set_env("PATH", (t.root() / "path-a").string());
       },
       nullptr},
      {"a symbolic link is no regular file",
       [](ModelTree& t) {
         // The link's target is a proper tool in its own right, so the empty result comes from the
         // candidate being a link.
         const fs::path target = t.tool(t.root() / "tools" / "real-cli");
         fs::create_symlink(target, t.program_folder() / "whisper-cli");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTree tree;
    c.arrange(tree);
    std::optional<fs::path> found = find_whisper_tool(tree.sources());
    if (c.found) {
      // The whole path is compared, so finding a usable tool in the wrong place fails too.
      EXPECT_EQ(found, tree.root() / c.found);
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

TEST(WhisperToolSearch, AStoredToolPathIsIgnoredWithOneWarning) {
  ModelTree tree;
  const fs::path tool = tree.tool(tree.root() / "tools" / "whisper-cli");
  // Storing comes after the tree is built, because its constructor and set_env both start a fresh
  // settings store.
  tree.store("TOLVANE_WHISPER_CPP_BIN", tool.string());
  support::log::testing::ScopedRecordingLogger logs;

  EXPECT_EQ(find_whisper_tool(tree.sources()), std::nullopt);
  EXPECT_EQ(logs.sink().count(Level::Warn, "[meeting_engine] stored whisper tool path ignored"), 1u);

  // The same value from the environment is taken.
  tree.set_env("TOLVANE_WHISPER_CPP_BIN", tool.string());
  // set_env has just renewed the settings store, so this result rests on the environment value
  // alone.
  EXPECT_EQ(find_whisper_tool(tree.sources()), tool);
}

}  // namespace
}  // namespace hesk::meeting
