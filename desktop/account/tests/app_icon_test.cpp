// Application icons and identities over the counting fake icon reader.

#include "desktop/account/app_icon.h"

#include <gtest/gtest.h>

#include "desktop/account/app_identity.h"
#include "desktop/shell/testing/app_fixture.h"
#include "platform/icons/fake/fake_icon_reader.h"

namespace hesk::account {
namespace {

// Exercises the icon and identity lookups over a fake reader that logs its reads, so caching shows
// up as the number and order of paths read. The fixture registers both caches in the application's
// states, and two helpers turn each answer into JSON text for comparison. The order of calls
// within a test matters, because the first answer for a key is the one kept. The last test needs
// no application and checks only the name derived from a key.
constexpr const char* kCode = "/opt/Code Editor/code.exe";
constexpr const char* kSpacedCode = " /opt/Code Editor/code.exe";
constexpr const char* kCodeSpaced = "/opt/Code Editor/code.exe ";

class AppIconCommands : public ::testing::Test {
 protected:
  AppIconCommands() {
    // The explicit length takes the four bytes 89 50 4E 47, whose base64 is the iVBORw== expected
    // below.
    reader->put(kCode, std::string("\x89PNG", 4));
    // The identities are given no reader of their own, yet their icon lookups reach this one, as
    // the read counts below show.
    fixture.states->manage(std::make_shared<AppIcons>(reader));
    fixture.states->manage(std::make_shared<AppIdentities>());
  }
  std::string icon(const std::string& key) { return get_app_icon(fixture.app, key)->dump(); }
  std::string identity(const std::string& key) { return get_app_identity(fixture.app, key)->dump(); }

  std::shared_ptr<platform::FakeIconReader> reader = std::make_shared<platform::FakeIconReader>();
  shell::testing::AppFixture fixture;
};

TEST_F(AppIconCommands, BlankKeyIsNullWithoutALookup) {
  EXPECT_EQ(icon(""), "null");
  EXPECT_EQ(icon(" \t "), "null");
  EXPECT_EQ(identity("  "), "null");
  EXPECT_EQ(reader->calls(), 0u);
}

TEST_F(AppIconCommands, EachKeyIsReadOnceWhateverItGave) {
  EXPECT_EQ(icon(kCode), "\"data:image/png;base64,iVBORw==\"");
  EXPECT_EQ(icon(kCode), "\"data:image/png;base64,iVBORw==\"");
  EXPECT_EQ(icon("/gone/app.exe"), "null");
  EXPECT_EQ(icon("/gone/app.exe"), "null");
  // Keys are not trimmed: a leading blank is another entry, read on its own.
  EXPECT_EQ(icon(kSpacedCode), "null");
  // Five lookups make three reads: the repeats of kCode and of the missing application come from
  // the cache, so a null answer is kept like an icon.
  EXPECT_EQ(reader->paths_read(), (std::vector<std::string>{kCode, "/gone/app.exe", kSpacedCode}));
}

TEST_F(AppIconCommands, ReaderFailuresAreNoIcon) {
  EXPECT_EQ(icon(kCode), "\"data:image/png;base64,iVBORw==\"");
  reader->put("/opt/empty.exe", "");
  EXPECT_EQ(icon("/opt/empty.exe"), "null");
  reader->throw_on_read(true);
  EXPECT_EQ(icon("/opt/throws.exe"), "null");
  // A throwing reader costs the identity only its icon; the name still comes from the key.
  EXPECT_EQ(identity("/opt/throws2.exe"), R"({"key":"/opt/throws2.exe","name":"throws2","category":null,"icon":null})");
  // The icon found before is still answered, from the cache.
  EXPECT_EQ(icon(kCode), "\"data:image/png;base64,iVBORw==\"");
  // The four reads are kCode, empty.exe, throws.exe and throws2.exe.
  EXPECT_EQ(reader->calls(), 4u);
}

TEST_F(AppIconCommands, IdentityIsCachedWithItsIcon) {
  EXPECT_EQ(identity(kCode), R"({"key":"/opt/Code Editor/code.exe","name":"code","category":null,)"
                             R"("icon":"data:image/png;base64,iVBORw=="})");
  // The identity without icon is kept as well: installing the icon later changes nothing.
  EXPECT_EQ(identity("/opt/new.exe"), R"({"key":"/opt/new.exe","name":"new","category":null,"icon":null})");
  reader->put("/opt/new.exe", "PNGDATA");
  EXPECT_EQ(identity("/opt/new.exe"), R"({"key":"/opt/new.exe","name":"new","category":null,"icon":null})");
  // The trailing blank stays in the key, so the reader has no icon for it, while the display name
  // drops it.
  EXPECT_EQ(identity(kCodeSpaced), R"({"key":"/opt/Code Editor/code.exe ","name":"code","category":null,"icon":null})");
  EXPECT_EQ(reader->calls(), 3u);
}

TEST(AppDisplayName, ComesFromTheLastComponent) {
  struct Case {
    const char* key;
    std::optional<std::string> name;
  };
  // Both kinds of slash separate components, and trailing separators or a final "." are passed
  // over. Only the last extension goes, so ".config.old" gives ".config", but ".bashrc" has
  // nothing before its dot and stays whole. For " .exe" only a blank is left, which is no name.
  const Case cases[] = {
      {"C:\\Program Files\\Code Editor\\Code.exe", "Code"},
      {"/usr/lib/some app/run.sh", "run"},
      {"x.exe", "x"},
      {"firefox", "firefox"},
      {"C:\\Tools\\Archiver\\", "Archiver"},
      {"/opt/tools//", "tools"},
      {"/opt/tools/.", "tools"},
      {"C:\\apps\\..", "C:\\apps\\.."},
      {"..", ".."},
      {".bashrc", ".bashrc"},
      {"/home/u/.config.old", ".config"},
      {"archive.tar.gz", "archive.tar"},
      {"  spaced.exe  ", "spaced"},
      {"dots.", "dots"},
      {"/", "/"},
      {" .exe", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(app_display_name(c.key), c.name) << c.key;
}

}  // namespace
}  // namespace hesk::account
