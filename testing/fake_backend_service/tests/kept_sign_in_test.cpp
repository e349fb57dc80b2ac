/*
 * Checks that a saved sign-in outlives the object that saved it, that an unusable file is left
 * alone, and how the folder is picked from the environment. The round trip makes a new KeptSignIn
 * for each call, so only the file on disk can carry the record from one step to the next. Tests
 * that write do so in a temporary PrivateFolder, which is removed when the test ends.
 */
#include "testing/fake_backend_service/kept_sign_in.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

namespace fake_backend {
namespace {

namespace fs = std::filesystem;
using support::json::Object;

struct PrivateFolder {
  fs::path path;
  PrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-kept-XXXXXX").string();
    // mkdtemp replaces the X's in place. On failure path stays empty, which is why each test
    // asserts on it before building file names from it.
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~PrivateFolder() {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string read(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(KeptSignIn, ASavedSignInIsReadBackByTheNextRunAndIsTheUsersAlone) {
  PrivateFolder root;
  ASSERT_FALSE(root.path.empty());
  // Neither level exists yet, so save has to create both.
  const fs::path folder = root.path / "data/tolvane-backend";
  const Object record{{"token", "ws-token"}, {"email", "ada@example.test"}, {"server_url", "http://127.0.0.1:3100"}};
  ASSERT_TRUE(KeptSignIn(folder).save(record));
  // The mask keeps the read, write and execute bits of user, group and others, so these two checks
  // mean exactly 0700 and 0600.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "sign-in.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(KeptSignIn(folder).load(), record);
  ASSERT_TRUE(KeptSignIn(folder).forget());
  EXPECT_EQ(KeptSignIn(folder).load(), std::nullopt);
  EXPECT_TRUE(KeptSignIn(folder).forget()) << "forgetting nothing is no error";
}

// A file that is not a sign-in loads nothing and is left as it was, for the user to look at.
TEST(KeptSignIn, AnUnreadableFileLoadsNothingAndIsKept) {
  PrivateFolder root;
  ASSERT_FALSE(root.path.empty());
  // Three ways to be unusable: JSON cut short, valid JSON that is an array instead of an object,
  // and no bytes at all.
  for (const std::string bytes : {"{\"token\": ", "[\"ws-token\"]", ""}) {
    { std::ofstream(root.path / "sign-in.json") << bytes; }
    // The stream above is a temporary that closes at the end of its statement, so the bytes are in
    // the file before load opens it.
    EXPECT_EQ(KeptSignIn(root.path).load(), std::nullopt) << bytes;
    EXPECT_EQ(read(root.path / "sign-in.json"), bytes);
  }
}

TEST(KeptSignIn, WithoutAFolderNothingIsKept) {
  const KeptSignIn memory_only({});
  // Without a folder save still reports success, though the load that follows finds nothing.
  EXPECT_TRUE(memory_only.save(Object{{"token", "t"}}));
  EXPECT_EQ(memory_only.load(), std::nullopt);
  struct Case {
    const char* name;
    support::Env env;
    fs::path folder;
  };
  const Case cases[] = {
      {"the data folder", support::Env::hermetic().set("XDG_DATA_HOME", "/d").set("HOME", "/h"), "/d/tolvane-backend"},
      {"a relative data folder does not count", support::Env::hermetic().set("XDG_DATA_HOME", "d").set("HOME", "/h"),
       "/h/.local/share/tolvane-backend"},
      {"the home's data folder", support::Env::hermetic().set("HOME", "/h"), "/h/.local/share/tolvane-backend"},
      {"neither", support::Env::hermetic(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(private_folder(c.env), c.folder) << c.name;
}

}  // namespace
}  // namespace fake_backend
