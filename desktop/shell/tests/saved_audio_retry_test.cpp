/*
 * Checks how a saved recording is found by its id and sent through dictation again. The id is
 * turned into a path in the audio folder, the file is read, the shared state moves from idle to
 * processing, and a task on the application's executor hands the bytes to the dictation. Refusals
 * come back as error texts and leave the phase alone. The task runs apart from the caller, so
 * tests wait for the recorded call before they read it. The last test builds its states by hand to
 * leave the dictation out.
 */
#include "desktop/shell/recovery/saved_audio_retry.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "desktop/shell/tests/shell_state_fixture.h"

namespace hesk::shell::testing {
namespace {

constexpr const char* kId = "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f";

FailedVoiceAction failed_run(std::string audio_id, bool message_polish) {
  FailedVoiceAction action;
  action.audio_id = std::move(audio_id);
  action.error = "transcription failed";
  action.message_polish = message_polish;
  return action;
}
// The zero byte and 0xff show up any handling of the file as text, which could cut or change it.
// The length of seven appears again in the expected log line.
const std::vector<std::uint8_t> kWav = {'R', 'I', 'F', 'F', 0x00, 0xff, 0x10};

class SavedAudioRetry : public ShellStateTest {
 protected:
  // Registers the last failed action but not the backend state. The test of retry_last_saved_audio
  // needs that gap to see the refusal before it registers the backend itself.
  SavedAudioRetry() { fx.states->manage(failed); }

  std::filesystem::path audio_dir() const { return *audio_tmp_dir(*folders); }

  // Opens the file in binary mode so the bytes land on disk unchanged, and creates the folder
  // first since the stream will not.
  void save(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes = kWav) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Hands over the shared state and backend directly, so a retry by this way works although no
  // BackendState is registered with the application.
  support::Result<void> retry(std::string_view id) { return retry_audio_by_id(id, shared, backend, fx.app, *folders); }

  // The guard is a temporary that is released at the end of the statement, so the lock is free
  // again when the caller goes on.
  AppPhase phase() { return shared->record.lock()->phase; }

  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::shared_ptr<LastFailedVoiceActionState> failed = std::make_shared<LastFailedVoiceActionState>();
};

TEST(SavedAudioFolder, FallsBackFromLocalDataToHomeAndNeverToTmp) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> local;
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"local data", "/d/local", "/home/u", "/d/local/Glossmere/audio"},
      {"home only", std::nullopt, "/home/u", "/home/u/.local/share/Glossmere/audio"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    core::FixedFolderProvider folders;
    folders.local_app_data_folder = c.local;
    folders.profile_folder = c.home;
    // A temp folder is on offer in every case. If the code fell back to it, the "neither" case
    // would give a path instead of nothing.
    folders.temp_folder = "/var/tmp-not-used";
    EXPECT_EQ(audio_tmp_dir(folders), c.expected) << c.name;
    auto path = saved_audio_path(folders, "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f");
    if (c.expected) {
      EXPECT_EQ(path, *c.expected / "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f.wav") << c.name;
    } else {
      EXPECT_EQ(path, std::unexpected(std::string(kNoSavedAudioFolderText))) << c.name;
    }
  }
}

// Accepts 32 bare digits, the hyphenated form in either case, that form in braces, and that form
// after a lower-case "urn:uuid:". The file name uses the id exactly as given, without bringing the
// forms to a common spelling.
TEST_F(SavedAudioRetry, IdsParseInTheFourUuidFormsAndNameTheFileAsGiven) {
  struct Case {
    const char* id;
    bool accepted;
  };
  const Case cases[] = {
      {"3f2a9c1e7b4d4e8a9c2f1a2b3c4d5e6f", true},
      {"3F2A9C1E-7B4D-4E8A-9C2F-1a2b3c4d5e6f", true},
      {"{3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f}", true},
      {"urn:uuid:3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f", true},
      {"", false},
      {"abc", false},
      {"3f2a9c1e7b4d4e8a9c2f1a2b3c4d5e6", false},        // 31 digits
      {"3f2a9c1e7b4d4e8a9c2f1a2b3c4d5e6g", false},       // not hex
      {"3f2a9c1e-7b4d-4e8a-9c2f1-a2b3c4d5e6f", false},   // hyphen in the wrong place
      {"{3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f", false},  // unclosed brace, 37 characters
      {"(3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f)", false},
      {"urn:uuid:3f2a9c1e7b4d4e8a9c2f1a2b3c4d5e6f", false},
      {"URN:UUID:3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f", false},
      {" 3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f", false},
      {"../3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f", false},
      {"3f2a9c1e/7b4d-4e8a-9c2f-1a2b3c4d5e6f0", false},
  };
  for (const Case& c : cases) {
    auto path = saved_audio_path(*folders, c.id);
    if (c.accepted) {
      ASSERT_TRUE(path.has_value()) << c.id;
      EXPECT_EQ(*path, audio_dir() / (std::string(c.id) + ".wav")) << c.id;
    } else {
      EXPECT_EQ(path, std::unexpected(std::string("invalid saved audio id"))) << c.id;
    }
  }
}

TEST_F(SavedAudioRetry, BracedIdRetriesTheFileThatKeepsItsBraces) {
  const std::string braced = std::string("{") + kId + "}";
  save(audio_dir() / (braced + ".wav"), {1, 2, 3});
  // A second file lies under the bare id with other content. If the braces were dropped on the
  // way, the retry would deliver {9} instead of {1, 2, 3}.
  save(audio_dir() / (std::string(kId) + ".wav"), {9});
  ASSERT_TRUE(retry(braced).has_value());
  ASSERT_TRUE(dictation->wait_for_calls(1));
  EXPECT_EQ(dictation->retried_audio(), (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));
}

TEST_F(SavedAudioRetry, PathEscapesAreRefusedBeforeAnyFileIsRead) {
  // A WAV sits where each escape would lead, so reaching the file system would start a retry.
  save(audio_dir().parent_path() / "x.wav");
  save(audio_dir() / "sub" / "x.wav");
  for (const char* id : {"../x", "sub/x", "..", "/etc/passwd"}) {
    EXPECT_EQ(retry(id), std::unexpected(std::string("invalid saved audio id"))) << id;
  }
  EXPECT_EQ(phase(), AppPhase::idle);
  EXPECT_TRUE(dictation->calls().empty());
}

TEST_F(SavedAudioRetry, MissingFileGivesTheSystemsTextAndChangesNothing) {
  EXPECT_EQ(retry(kId), std::unexpected(std::string("saved audio not found: No such file or directory")));
  // A folder where the file should be is no recording either.
  std::filesystem::create_directories(audio_dir() / (std::string(kId) + ".wav"));
  // Reading a folder fails with a different system text than a missing file does, so just the
  // common prefix is compared.
  auto refused = retry(kId);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("saved audio not found: ")) << refused.error();
  EXPECT_EQ(phase(), AppPhase::idle);
  EXPECT_TRUE(dictation->calls().empty());
}

TEST_F(SavedAudioRetry, StartMovesToProcessingAndHandsTheWholeFileToThePipeline) {
  save(audio_dir() / (std::string(kId) + ".wav"));
  ASSERT_TRUE(retry(kId).has_value());
  // The phase has changed by the time the call returns. The recording dictation does not set it
  // back, which is also why the second retry below finds the state busy.
  EXPECT_EQ(phase(), AppPhase::processing);
  ASSERT_TRUE(dictation->wait_for_calls(1));
  // The polish choice is "absent" because no failed action has been stored, so there is nothing to
  // take it from.
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"saved_audio_retry source=explicit polish=absent"});
  EXPECT_EQ(dictation->retried_audio(), std::vector<std::vector<std::uint8_t>>{kWav});
  EXPECT_TRUE(
      logger.sink().contains(support::log::Level::Info,
                             fmt::format("[retry] starting saved-audio retry source=explicit audio_id={} wav_bytes=7 "
                                         "message_polish_override=absent path={}",
                                         kId, (audio_dir() / (std::string(kId) + ".wav")).string())));
  // A second retry finds the first still processing.
  EXPECT_EQ(retry(kId), std::unexpected(std::string("busy — wait for current operation to finish")));
}

TEST_F(SavedAudioRetry, BusyRefusalLeavesTheTakeInProgressUntouched) {
  save(audio_dir() / (std::string(kId) + ".wav"));
  for (AppPhase busy : {AppPhase::recording, AppPhase::processing}) {
    const auto started = fx.clock->now();
    {
      // The guard lives in its own block and is released before the retry, which has to take the
      // same lock.
      auto guard = shared->record.lock();
      guard->phase = busy;
      guard->recording_started_at = started;
    }
    EXPECT_EQ(retry(kId), std::unexpected(std::string("busy — wait for current operation to finish")))
        << phase_label(busy);
    auto guard = shared->record.lock();
    EXPECT_EQ(guard->phase, busy);
    // The start time belongs to the running take. A refusal that cleared or replaced it would
    // spoil that take's measured length.
    EXPECT_EQ(guard->recording_started_at, started);
  }
  EXPECT_TRUE(dictation->calls().empty());
}

TEST_F(SavedAudioRetry, PoisonedStateLockIsRefusedAfterTheFileIsRead) {
  // The file exists, so the refusal can come only from the poisoned lock and not from a missing
  // recording. Nothing may reach the dictation after it.
  save(audio_dir() / (std::string(kId) + ".wav"));
  poison_shared_app();
  EXPECT_EQ(retry(kId), std::unexpected(std::string("lock failed")));
  EXPECT_TRUE(dictation->calls().empty());
}

TEST_F(SavedAudioRetry, ARetryByTheApplicationsStatesPassesItsChoiceAndSource) {
  save(audio_dir() / (std::string(kId) + ".wav"));
  // No BackendState registered yet.
  EXPECT_EQ(retry_last_saved_audio(fx.app, kId, false, "internal"), std::unexpected(std::string(kStatesMissingText)));
  EXPECT_EQ(phase(), AppPhase::idle);
  ASSERT_TRUE(fx.states->manage(backend));
  // The explicit false must arrive as "polish=false", which is different from "absent", and the
  // caller's source name is passed through in place of "explicit".
  ASSERT_TRUE(retry_last_saved_audio(fx.app, kId, false, "internal").has_value());
  ASSERT_TRUE(dictation->wait_for_calls(1));
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"saved_audio_retry source=internal polish=false"});
  EXPECT_EQ(phase(), AppPhase::processing);
}

// The stored choice applies when the failed run's audio id equals the retried one. With a failed
// run for another id, or none at all, the retry passes no choice even though the stored one may be
// true.
TEST_F(SavedAudioRetry, OnlyTheLastFailedRunLendsItsPolishChoice) {
  const std::string other = "00000000-0000-0000-0000-000000000001";
  struct Case {
    const char* name;
    std::optional<FailedVoiceAction> last_failed;
    std::string retried;
    const char* expected;
  };
  const Case cases[] = {
      {"same id, polish on", failed_run(kId, true), kId, "polish=true"},
      {"same id, polish off", failed_run(kId, false), kId, "polish=false"},
      {"another id", failed_run(other, true), kId, "polish=absent"},
      {"no failed run", std::nullopt, kId, "polish=absent"},
  };
  save(audio_dir() / (std::string(kId) + ".wav"));
  std::size_t calls = 0;
  for (const Case& c : cases) {
    *failed->action.lock() = c.last_failed;
    // The previous case left the phase at processing, so without this reset each later retry would
    // be refused as busy.
    set_phase(AppPhase::idle);
    ASSERT_TRUE(retry(c.retried).has_value()) << c.name;
    // The recorded calls add up over the cases, so the third case waits for the third call.
    // Waiting for one call each time would return at once and read the previous case's entry.
    ASSERT_TRUE(dictation->wait_for_calls(++calls)) << c.name;
    EXPECT_EQ(dictation->calls().back(), std::string("saved_audio_retry source=explicit ") + c.expected) << c.name;
  }
}

// Registers the environment and shared state but no dictation. The start itself succeeds, and it
// is the queued task that finds nothing to run the retry, sets the phase back to idle and emits
// the new state.
TEST(SavedAudioRetryWithoutPipeline, TheStateReturnsToIdleInsteadOfStayingProcessing) {
  core::testing::TempFolder temp;
  AppFixture fx;
  auto folders = std::make_shared<core::FixedFolderProvider>();
  folders->local_app_data_folder = temp.path();
  auto environment = std::make_shared<ShellEnvironment>();
  environment->folders = folders;
  auto shared = std::make_shared<SharedApp>();
  ASSERT_TRUE(fx.states->manage(environment));
  ASSERT_TRUE(fx.states->manage(shared));
  std::filesystem::path wav = *audio_tmp_dir(*folders) / (std::string(kId) + ".wav");
  std::filesystem::create_directories(wav.parent_path());
  std::ofstream(wav, std::ios::binary) << "RIFF";

  ASSERT_TRUE(start_saved_audio_retry(kId, shared, std::make_shared<backend_client::BackendState>(), fx.app,
                                      std::nullopt, "internal", *folders)
                  .has_value());
  // Runs the queued retry task to its end.
  fx.app.executor().shutdown();
  EXPECT_EQ(shared->record.lock()->phase, AppPhase::idle);
  ASSERT_FALSE(fx.shell->emitted().empty());
  // The last event must be the return to idle, so that the windows do not go on showing a retry
  // that has ended.
  EXPECT_EQ(fx.shell->emitted().back().name, "app-state");
  EXPECT_EQ(fx.shell->emitted().back().payload["state"], support::json::Value("idle"));

  // After shutdown nothing could run the retry, so it is refused and the phase stays idle.
  auto refused = start_saved_audio_retry(kId, shared, std::make_shared<backend_client::BackendState>(), fx.app,
                                         std::nullopt, "internal", *folders);
  EXPECT_EQ(refused, std::unexpected(std::string("saved-audio retry not started: the program is shutting down")));
  EXPECT_EQ(shared->record.lock()->phase, AppPhase::idle);
}

}  // namespace
}  // namespace hesk::shell::testing
