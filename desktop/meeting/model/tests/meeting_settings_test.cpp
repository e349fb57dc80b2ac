// The meeting settings store: the file's form, its load, the update and lookup rules, the
// credential knobs (on the fake credential store) and the poisoned lock.
#include "desktop/meeting/model/meeting_settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/meeting/engine/tests/small_disk.h"
#include "desktop/meeting/model/tests/meeting_settings_fixture.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using platform::CredentialCall;
using testing::SmallDisk;

class MeetingSettingsStoreTest : public testing::MeetingSettingsFixture {};

// The steps share one store and build on each other, so their order matters: each expected file
// includes what the earlier steps left.
TEST_F(MeetingSettingsStoreTest, UpdatesFollowTheKeyAndValueRules) {
  struct Step {
    const char* what;
    std::string key;
    std::optional<std::string> value;
    std::string error;  // "" for success
    std::string file;   // what the file holds afterwards
  };
  const std::string vad = "{\n  \"TOLVANE_MEETING_VAD\": \"1\"\n}";
  // Keys are taken exactly as given, and the second message shows the key's leading space as a
  // double space. Values are trimmed before they are stored, so " 1 " becomes "1", and a value
  // that trims to nothing removes the key.
  const Step steps[] = {
      {"lower-case key", "tolvane_meeting_vad", "1", "rejected non-meeting setting key: tolvane_meeting_vad",
       "<missing>"},
      {"a space before the key", " TOLVANE_MEETING_VAD", "1", "rejected non-meeting setting key:  TOLVANE_MEETING_VAD",
       "<missing>"},
      {"a prefix without its underscore", "TOLVANE_MEETING", "1", "rejected non-meeting setting key: TOLVANE_MEETING",
       "<missing>"},
      {"first update creates the file with one member", "TOLVANE_MEETING_VAD", " 1 ", "", vad},
      {"removal of an absent key still rewrites", "TOLVANE_MEETING_ROMANIZE", std::nullopt, "", vad},
      {"a key equal to a prefix", "TOLVANE_WHISPER_", "\tbase\n", "",
       "{\n  \"TOLVANE_MEETING_VAD\": \"1\",\n  \"TOLVANE_WHISPER_\": \"base\"\n}"},
      {"empty value removes", "TOLVANE_WHISPER_", "", "", vad},
      {"spaces only remove", "TOLVANE_MEETING_VAD", "   ", "", "{}"},
  };
  for (const Step& step : steps) {
    // With the file deleted first, its text can only come back if the update writes the members
    // held in memory, even though the key to remove was never there.
    if (std::string(step.what) == "removal of an absent key still rewrites") fs::remove(settings_file());
    auto updated = update_meeting_setting(step.key, step.value);
    if (step.error.empty()) {
      EXPECT_TRUE(updated) << step.what << ": " << updated.error();
    } else {
      // The whole result is compared, so the message must match exactly, including the key it
      // repeats.
      EXPECT_EQ(updated, std::unexpected(step.error)) << step.what;
    }
    EXPECT_EQ(settings_text(), step.file) << step.what;
  }
  // The last step removed the knob and the hermetic environment does not set it, so there is
  // nothing left to find.
  EXPECT_EQ(meeting_setting("TOLVANE_MEETING_VAD"), std::nullopt);
}

TEST_F(MeetingSettingsStoreTest, ARejectedKeyDoesNotLoadTheStore) {
  // The key is checked before the store loads. Had this call loaded it, the store would have
  // remembered that there was no file, and the lookup below would miss "off".
  EXPECT_FALSE(update_meeting_setting("OTHER_KNOB", "1"));
  // Loaded only now, so it sees the file written after the rejected update.
  write_settings(R"({"TOLVANE_MEETING_VAD": "off"})");
  EXPECT_EQ(meeting_setting("TOLVANE_MEETING_VAD"), "off");
}

TEST_F(MeetingSettingsStoreTest, LookupTakesANonBlankStoredValueElseTheEnvironment) {
  write_settings(R"({"TOLVANE_MEETING_A": "stored", "TOLVANE_MEETING_B": "   ", "TOLVANE_MEETING_C": " 0.5 "})");
  // A is set in both places to show which one wins, and B has only blanks in the file, so the
  // lookup passes on to the environment. E holds a byte that is not valid UTF-8 and must read as
  // unset, not as damaged text.
  use(support::Env::hermetic()
          .set("TOLVANE_MEETING_A", "env-a")
          .set("TOLVANE_MEETING_B", "env-b")
          .set("TOLVANE_MEETING_D", "  ")
          .set("TOLVANE_MEETING_E", "bad\xff"));
  struct Case {
    const char* key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"TOLVANE_MEETING_A", "stored"},      // the file wins
      {"TOLVANE_MEETING_B", "env-b"},       // a blank stored value is ignored
      {"TOLVANE_MEETING_C", " 0.5 "},       // returned as stored, untrimmed
      {"TOLVANE_MEETING_D", "  "},          // the environment's value unchanged, even blank
      {"TOLVANE_MEETING_E", std::nullopt},  // not valid Unicode
      {"TOLVANE_MEETING_F", std::nullopt},  // set nowhere
      {"tolvane_meeting_a", std::nullopt},  // keys are exact
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_setting(c.key), c.expected) << c.key;
  // The plain lookup returns " 0.5 " with its blanks; the float reader trims them itself before it
  // parses.
  EXPECT_EQ(meeting_setting_f32("TOLVANE_MEETING_C", 9.0f), 0.5f);
}

TEST_F(MeetingSettingsStoreTest, FloatKnobsAreFiniteDecimalNumbers) {
  struct Case {
    const char* stored;
    float expected;  // the default is 7
  };
  // 1e39 is beyond the largest float, about 3.4e38, and gives the default, while 1e-60 is too
  // small for a float and is accepted as 0. The whole text must be a number, so "1.5f" and "1e"
  // give 7.
  const Case cases[] = {
      {"nan", 7},      {"inf", 7},       {"-infinity", 7}, {"1e39", 7},  {"-1e39", 7}, {"0,5", 7},   {"1e-3", 0.001f},
      {" 0.5 ", 0.5f}, {"-2.5e2", -250}, {"+1.5", 1.5f},   {".5", 0.5f}, {"3.", 3},    {"1e-60", 0}, {"0x10", 7},
      {"1e", 7},       {"e3", 7},        {".", 7},         {"1.5f", 7},  {"", 7},      {"  ", 7},
  };
  for (const Case& c : cases) {
    // The environment holds text that is no number. A blank stored value is passed over in favour
    // of "env", which cannot be parsed, so those rows still end at 7.
    use(support::Env::hermetic().set("TOLVANE_MEETING_FLOAT", "env"));
    write_settings("{\"TOLVANE_MEETING_FLOAT\": \"" + std::string(c.stored) + "\"}");
    float got = meeting_setting_f32("TOLVANE_MEETING_FLOAT", 7.0f);
    EXPECT_EQ(got, c.expected) << '"' << c.stored << '"';
  }
  // With no stored value, the environment's text is parsed by the same reader: "0.25" gives 0.25.
  use(support::Env::hermetic().set("TOLVANE_MEETING_FLOAT", "0.25"));
  write_settings("{}");
  EXPECT_EQ(meeting_setting_f32("TOLVANE_MEETING_FLOAT", 7.0f), 0.25f);
  EXPECT_EQ(meeting_setting_f32("TOLVANE_MEETING_UNSET", 7.0f), 7.0f);
}

TEST_F(MeetingSettingsStoreTest, AMalformedFileLoadsAsAnEmptyStore) {
  struct Case {
    const char* what;
    std::string text;
  };
  // One bad member spoils the whole file: in the first row TOLVANE_MEETING_A is a proper string,
  // yet it must not be found, because the number beside it makes the load start empty.
  const Case cases[] = {
      {"a number value", R"({"TOLVANE_MEETING_A": "kept?", "TOLVANE_MEETING_VAD": 1})"},
      {"a null value", R"({"TOLVANE_MEETING_VAD": null})"},
      {"an object value", R"({"TOLVANE_MEETING_VAD": {"v": "1"}})"},
      {"trailing text", R"({"TOLVANE_MEETING_VAD": "1"} x)"},
      {"two objects", R"({"TOLVANE_MEETING_VAD": "1"}{})"},
      {"an array", R"([["TOLVANE_MEETING_VAD", "1"]])"},
      {"a syntax error", R"({"TOLVANE_MEETING_VAD": "1",})"},
      {"not UTF-8", "{\"TOLVANE_MEETING_VAD\": \"\xff\"}"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    // The environment's value differs from the "1" in most rows, so a lookup that still used part
    // of the file would show.
    use(support::Env::hermetic().set("TOLVANE_MEETING_VAD", "env"));
    write_settings(c.text);
    EXPECT_EQ(meeting_setting("TOLVANE_MEETING_VAD"), "env") << c.what;
    EXPECT_EQ(meeting_setting("TOLVANE_MEETING_A"), std::nullopt) << c.what;
    EXPECT_TRUE(meeting_settings_snapshot().empty()) << c.what;
  }
  // The next update writes only its own key: the file's earlier members are gone.
  use(support::Env::hermetic());
  write_settings(R"({"TOLVANE_MEETING_A": "lost", "TOLVANE_MEETING_VAD": 1})");
  ASSERT_TRUE(update_meeting_setting("TOLVANE_MEETING_ROMANIZE", "0"));
  EXPECT_EQ(settings_text(), "{\n  \"TOLVANE_MEETING_ROMANIZE\": \"0\"\n}");
}

TEST_F(MeetingSettingsStoreTest, ForeignAndDuplicateKeysAreKeptAndWrittenInKeyOrder) {
  // A and B do not have the form an update would accept, yet the load keeps them, a lookup finds
  // them and the next write carries them along.
  write_settings(" \n{\"B\": \"2\", \"A\": \"1\", \"TOLVANE_MEETING_VAD\": \"a\", \"TOLVANE_MEETING_VAD\": \"b\"}\n ");
  EXPECT_EQ(meeting_setting("TOLVANE_MEETING_VAD"), "b") << "the later of two members wins";
  EXPECT_EQ(meeting_setting("A"), "1");
  ASSERT_TRUE(update_meeting_setting("TOLVANE_MEETING_LANGUAGE", "hi"));
  // The members come out sorted by key and not in the order of the file, with the repeated key
  // written once, holding its later value "b".
  EXPECT_EQ(settings_text(),
            "{\n  \"A\": \"1\",\n  \"B\": \"2\",\n  \"TOLVANE_MEETING_LANGUAGE\": \"hi\",\n"
            "  \"TOLVANE_MEETING_VAD\": \"b\"\n}");
  EXPECT_EQ(meeting_settings_snapshot(),
            (std::map<std::string, std::string>{
                {"A", "1"}, {"B", "2"}, {"TOLVANE_MEETING_LANGUAGE", "hi"}, {"TOLVANE_MEETING_VAD", "b"}}));
  // The file is read once per store: a hand edit while it runs is not seen, and is overwritten.
  write_settings(R"({"TOLVANE_MEETING_VAD": "edited"})");
  EXPECT_EQ(meeting_setting("TOLVANE_MEETING_VAD"), "b");
}

// Each row loads a store while the disk works, breaks the disk, tries three updates, then mends it
// and checks that none of the three left a trace in memory or in the next file.
TEST_F(MeetingSettingsStoreTest, AFailedWriteLeavesTheSettingsAsTheFileHoldsThem) {
  struct Case {
    const char* name;
    bool on_small_disk;  // the file and the store's load are on a small tmpfs
    // Breaks the disk under a loaded store; a text when that cannot be done here.
    std::function<std::optional<std::string>()> arrange;
    std::function<void()> mend;
    std::string reason;
  };
  // The lambdas in the table capture the disk and the file text by reference, so both are declared
  // before the table and must outlive it.
  std::unique_ptr<SmallDisk> disk;
  const std::string file = R"({"TOLVANE_MEETING_VAD": "1"})";
  const std::vector<Case> cases = {
      {"the app-data folder is gone", false,
       [&]() -> std::optional<std::string> {
         fs::remove_all(app_data());
         return std::nullopt;
       },
       [&] {
         EXPECT_FALSE(fs::exists(app_data())) << "nothing here creates the folder";
         fs::create_directories(app_data());
         write_settings(file);
       },
       std::system_category().message(ENOENT)},
      {"a read-only disk", false,
       [&]() -> std::optional<std::string> {
         // The store loaded its file from the ordinary folder earlier, so only the write meets the
         // read-only disk.
         disk = std::make_unique<SmallDisk>(app_data(), 64 * 1024, true);
         if (!disk->ok()) return disk->why_not();
         return std::nullopt;
       },
       [&] { disk.reset(); }, std::system_category().message(EROFS)},
      {"a full disk", true,
       [&]() -> std::optional<std::string> {
         // The store was loaded from the small disk, which then fills.
         disk->ballast(1024 * 1024);
         return std::nullopt;
       },
       [&] { fs::remove(app_data() / "ballast.bin"); }, std::system_category().message(ENOSPC)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that was skipped never ran its mend step, so its disk may still be in place. It goes
    // before the folder is made and the file written for this row.
    disk.reset();
    fs::create_directories(app_data());
    if (c.on_small_disk) {
      disk = std::make_unique<SmallDisk>(app_data(), 64 * 1024);
      if (!disk->ok()) {
        std::cout << "[  SKIPPED ] " << c.name << ": " << disk->why_not() << "\n";
        continue;
      }
    }
    write_settings(file);
    use(support::Env::hermetic().set("TOLVANE_MEETING_VAD", "env"));
    // This lookup loads the store while the disk still works. Without it the load would first
    // happen on the broken disk, and the test would no longer be about a failed write. The "1"
    // also shows that the file was read, since the environment says "env".
    ASSERT_EQ(meeting_setting("TOLVANE_MEETING_VAD"), "1");
    if (std::optional<std::string> why_not = c.arrange()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << *why_not << "\n";
      continue;
    }

    const std::string error = "failed to write meeting settings: " + c.reason;
    // A change, a removal and an addition are tried in turn, and each must report the system's own
    // message for the cause after the fixed prefix.
    EXPECT_EQ(update_meeting_setting("TOLVANE_MEETING_VAD", "0"), std::unexpected(error));
    EXPECT_EQ(update_meeting_setting("TOLVANE_MEETING_VAD", std::nullopt), std::unexpected(error));
    EXPECT_EQ(update_meeting_setting("TOLVANE_MEETING_NEW", "x"), std::unexpected(error));
    EXPECT_EQ(meeting_setting("TOLVANE_MEETING_VAD"), "1") << "the failed change is not live";
    // The snapshot also shows that TOLVANE_MEETING_NEW did not stay in memory after its write
    // failed.
    EXPECT_EQ(meeting_settings_snapshot(), (std::map<std::string, std::string>{{"TOLVANE_MEETING_VAD", "1"}}));

    // Nor does it reach the file with the next change that can be written.
    c.mend();
    // A successful update writes everything held in memory, so a leftover "0", a lost member or
    // the new key from the failed updates would appear in this text.
    ASSERT_TRUE(update_meeting_setting("TOLVANE_MEETING_OTHER", "y"));
    EXPECT_EQ(settings_text(), "{\n  \"TOLVANE_MEETING_OTHER\": \"y\",\n  \"TOLVANE_MEETING_VAD\": \"1\"\n}");
  }
  disk.reset();
  EXPECT_EQ(meeting_settings_path(), settings_file());
}

// A credential update touches both the credential store and the file. When the file cannot be
// written, the credential store must end up as it was before the call, whether it held nothing or
// an earlier value.
TEST_F(MeetingSettingsStoreTest, ACredentialChangeTheFileCannotTakeGoesBackToWhatItWas) {
  const std::string key = "TOLVANE_MEETING_AI_API_KEY";
  const std::string file = R"({"TOLVANE_MEETING_AI_API_KEY": "sk-old", "TOLVANE_MEETING_VAD": "1"})";
  write_settings(file);
  // Refused at load, so the clear copy stays in the file and in memory.
  credentials->fail_always(CredentialCall::Set, "the credential store is locked");
  // This lookup triggers the load and has to come before the failures are cleared; otherwise the
  // load would move "sk-old" into the credential store and leave no clear copy to test.
  ASSERT_EQ(meeting_setting(key), "sk-old");
  credentials->clear_failures();
  // A directory under the temporary file's name blocks the write while the settings file itself
  // stays readable and unchanged.
  fs::create_directory(settings_file().string() + ".tmp");  // the write's sibling cannot be made

  auto updated = update_meeting_setting(key, "sk-new");
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().starts_with("failed to write meeting settings: ")) << updated.error();
  EXPECT_EQ(credentials->stored(key), std::nullopt) << "the new credential would lose to the clear copy later";
  EXPECT_EQ(meeting_setting(key), "sk-old");
  EXPECT_EQ(settings_text(), file);

  // Once the file can be written the clear copy leaves it; a later failed change restores the
  // credential it replaced.
  fs::remove(settings_file().string() + ".tmp");
  ASSERT_TRUE(update_meeting_setting(key, "sk-new"));
  EXPECT_EQ(settings_text(), "{\n  \"TOLVANE_MEETING_VAD\": \"1\"\n}");
  fs::create_directory(settings_file().string() + ".tmp");
  // The clear copy has already left the file, yet the update still fails, because a credential
  // change writes the file too. Both the replacement and the removal must then leave "sk-new" in
  // the credential store.
  ASSERT_FALSE(update_meeting_setting(key, "sk-newer"));
  ASSERT_FALSE(update_meeting_setting(key, std::nullopt));
  EXPECT_EQ(credentials->stored(key), "sk-new");
  EXPECT_EQ(meeting_setting(key), "sk-new");
}

TEST_F(MeetingSettingsStoreTest, ACredentialKnobLivesInTheCredentialStoreOnly) {
  const std::string key = "TOLVANE_MEETING_AI_API_KEY";
  use(support::Env::hermetic().set(key, "from-env"));
  // An ordinary knob is stored first, so the file has a known text in which a credential written
  // there by mistake would stand out.
  ASSERT_TRUE(update_meeting_setting("TOLVANE_MEETING_VAD", "1"));
  ASSERT_TRUE(update_meeting_setting(key, "  sk-secret  "));
  EXPECT_EQ(credentials->stored(key), "sk-secret");
  EXPECT_EQ(meeting_setting(key), "sk-secret");
  EXPECT_EQ(settings_text(), "{\n  \"TOLVANE_MEETING_VAD\": \"1\"\n}");
  // The snapshot leaves credentials out even though the lookup serves them.
  EXPECT_FALSE(meeting_settings_snapshot().contains(key));

  // As with ordinary knobs, an empty value means removal; here it deletes the entry in the
  // credential store.
  ASSERT_TRUE(update_meeting_setting(key, ""));
  EXPECT_EQ(credentials->stored(key), std::nullopt);
  EXPECT_EQ(meeting_setting(key), "from-env") << "the environment is used again";
  EXPECT_EQ(settings_text(), "{\n  \"TOLVANE_MEETING_VAD\": \"1\"\n}");
}

TEST_F(MeetingSettingsStoreTest, ARefusingCredentialStoreFailsTheUpdateAndKeepsEverything) {
  const std::string key = "TOLVANE_MEETING_AI_API_KEY";
  struct Case {
    const char* what;
    std::shared_ptr<platform::CredentialStore> store;
    std::string error;
  };
  // Both Set and Remove are made to fail, because the rows try a change and a removal against the
  // same store.
  auto locked = std::make_shared<platform::FakeCredentialStore>();
  locked->fail_always(CredentialCall::Set, "the credential store is locked");
  locked->fail_always(CredentialCall::Remove, "the credential store is locked");
  const Case cases[] = {
      {"locked", locked, "failed to write meeting settings: the credential store is locked"},
      {"none here", nullptr, "failed to write meeting settings: no credential store is connected"},
  };
  for (const Case& c : cases) {
    write_settings(R"({"TOLVANE_MEETING_VAD": "1"})");
    // The second row passes a null store, which must fail the update with its own message and must
    // neither crash nor put the credential in the file.
    use(support::Env::hermetic().set(key, "from-env"), c.store);
    EXPECT_EQ(update_meeting_setting(key, "sk-secret"), std::unexpected(c.error)) << c.what;
    EXPECT_EQ(update_meeting_setting(key, std::nullopt), std::unexpected(c.error)) << c.what;
    // The file was written on one line, while the store writes indented text, so even a rewrite
    // with the same members would show here.
    EXPECT_EQ(settings_text(), R"({"TOLVANE_MEETING_VAD": "1"})") << c.what << ": the file is untouched";
    EXPECT_EQ(meeting_setting(key), "from-env") << c.what;
  }
  EXPECT_TRUE(locked->contents().empty());
}

TEST_F(MeetingSettingsStoreTest, CredentialsOfAnOlderFileMoveIntoTheCredentialStore) {
  // The recorder is set up before the first lookup because the load, and whatever it logs, happens
  // inside that lookup.
  support::log::testing::ScopedRecordingLogger logs;
  write_settings(R"({"TOLVANE_MEETING_AI_API_KEY": " sk-old ", "TOLVANE_MEETING_VAD": "1", "OTHER_API_KEY": ""})");
  // The lookup alone loads the file, moves the credential with its blanks trimmed and rewrites the
  // file without it; no update is needed. The blank OTHER_API_KEY is not moved and stays in the
  // file, but the snapshot leaves it out.
  EXPECT_EQ(meeting_setting("TOLVANE_MEETING_AI_API_KEY"), "sk-old");
  EXPECT_EQ(credentials->stored("TOLVANE_MEETING_AI_API_KEY"), "sk-old");
  EXPECT_EQ(settings_text(), "{\n  \"OTHER_API_KEY\": \"\",\n  \"TOLVANE_MEETING_VAD\": \"1\"\n}");
  EXPECT_EQ(meeting_settings_snapshot(), (std::map<std::string, std::string>{{"TOLVANE_MEETING_VAD", "1"}}));
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn, ""), 0u);
}

TEST_F(MeetingSettingsStoreTest, ACredentialTheStoreRefusesAtLoadStaysInMemoryAndInTheFile) {
  support::log::testing::ScopedRecordingLogger logs;
  const std::string file = R"({"TOLVANE_MEETING_AI_API_KEY": "sk-old", "TOLVANE_MEETING_VAD": "1"})";
  write_settings(file);
  credentials->fail_always(CredentialCall::Set, "the credential store is locked");
  // The fresh store uses the same fake credential store, which already refuses Set when the load
  // tries to move the credential. The environment's value is there to show that the copy kept in
  // memory wins over it.
  use(support::Env::hermetic().set("TOLVANE_MEETING_AI_API_KEY", "from-env"));
  EXPECT_EQ(meeting_setting("TOLVANE_MEETING_AI_API_KEY"), "sk-old");
  EXPECT_EQ(settings_text(), file);
  // The credential is held in memory here, yet the snapshot must still leave it out.
  EXPECT_EQ(meeting_settings_snapshot(), (std::map<std::string, std::string>{{"TOLVANE_MEETING_VAD", "1"}}));
  auto events = logs.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, support::log::Level::Warn);
  // The warning has to name the knob so that it can be acted on, but must not contain its value.
  for (const std::string& line : logs.sink().lines()) {
    EXPECT_NE(line.find("TOLVANE_MEETING_AI_API_KEY"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-old"), std::string::npos) << "the value is never logged: " << line;
  }

  // Once the store takes it, the update moves the credential out of the file for good.
  credentials->clear_failures();
  // A successful update replaces the clear copy as well as the stored entry; if "sk-old" stayed in
  // the file it could win over "sk-new" at a later load.
  ASSERT_TRUE(update_meeting_setting("TOLVANE_MEETING_AI_API_KEY", "sk-new"));
  EXPECT_EQ(credentials->stored("TOLVANE_MEETING_AI_API_KEY"), "sk-new");
  EXPECT_EQ(settings_text(), "{\n  \"TOLVANE_MEETING_VAD\": \"1\"\n}");
}

TEST_F(MeetingSettingsStoreTest, APoisonedLockSendsLookupsToTheEnvironmentAndFailsUpdates) {
  const std::string file = R"({"TOLVANE_MEETING_VAD": "1"})";
  write_settings(file);
  // The entry goes straight into the fake, so it is there without any update through the settings
  // store.
  ASSERT_TRUE(credentials->set("TOLVANE_MEETING_AI_API_KEY", "sk-kept"));
  use(support::Env::hermetic().set("TOLVANE_MEETING_VAD", "0"));
  // The first lookup loads the store and gives the file's "1"; after the poisoning the same lookup
  // gives the environment's "0", so the change of source is visible.
  EXPECT_EQ(meeting_setting("TOLVANE_MEETING_VAD"), "1");
  poison_meeting_settings_lock_for_tests();
  EXPECT_EQ(meeting_setting("TOLVANE_MEETING_VAD"), "0");
  EXPECT_TRUE(meeting_settings_snapshot().empty());
  EXPECT_EQ(update_meeting_setting("TOLVANE_MEETING_VAD", "1"),
            std::unexpected(std::string("meeting settings lock poisoned")));
  // A credential's removal needs the lock too, and it must fail before the entry is deleted, as
  // the lookup of "sk-kept" below confirms.
  EXPECT_EQ(update_meeting_setting("TOLVANE_MEETING_AI_API_KEY", ""),
            std::unexpected(std::string("meeting settings lock poisoned")));
  EXPECT_EQ(settings_text(), file);
  // The credential store is no part of the lock's data, so its entry is still served.
  EXPECT_EQ(meeting_setting("TOLVANE_MEETING_AI_API_KEY"), "sk-kept");
  // The key is checked before the lock is taken, so a bad key gets its own message even when the
  // lock is poisoned.
  EXPECT_EQ(update_meeting_setting("bad", "1"), std::unexpected(std::string("rejected non-meeting setting key: bad")));
}

}  // namespace
}  // namespace hesk::meeting
