/*
 * Checks how the audio of a dictation cut short by a crash is kept and brought back. While a take
 * runs, its chunks are tapped to a pcm file with a json file beside it; ending the take removes
 * both, so files found with no tap open belong to a dead run. Recovery turns them into a WAV,
 * sends that to the polish endpoint, and then offers the text, drops a blank result, saves the
 * audio for a retry, or leaves it in place. The tap is shared by the whole process, so the fixture
 * resets it around each test. The later tests start from a child process that was really killed.
 */
#include "desktop/shell/recovery/dictation_recovery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/tests/crash_take_tone.h"
#include "desktop/shell/tests/dictation_stand_ins.h"
#include "desktop/shell/tests/file_text.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "desktop/shell/watchdog/stuck_watchdog.h"
#include "support/base/spawn_thread.h"
#include "support/process/child.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;
using support::log::Level;

// Reads four bytes lowest first, starting from the top one: 28 00 00 00 gives 0x28, which is 40.
// The cast to unsigned char keeps a byte above 0x7F from being sign-extended over the bits already
// gathered. Nothing checks the range, so offset + 3 must lie inside `bytes`.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// Writes each sample low byte first. Going through uint16_t makes the shift of a negative sample
// yield its plain high byte: -2 is 0xFFFE and comes out as FE FF.
std::string pcm16(std::initializer_list<std::int16_t> samples) {
  std::string out;
  for (auto sample : samples) {
    const auto value = static_cast<std::uint16_t>(sample);
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
  }
  return out;
}

class DictationRecoveryTest : public testing::ShellStateTest {
 protected:
  // The open tap is not part of the fixture and would outlive it, so it is reset here as well as
  // in the destructor; a test that ends early cannot then hand its tap to the next one.
  DictationRecoveryTest() {
    reset_in_progress_for_tests();
    fx.states->manage(latest);
  }
  ~DictationRecoveryTest() override { reset_in_progress_for_tests(); }

  fs::path app_data() const { return recovery_app_data(fx.app); }
  fs::path pcm_path() const { return in_progress_pcm_path(app_data()); }
  fs::path json_path() const { return in_progress_json_path(app_data()); }
  fs::path saved_dir() const { return *audio_tmp_dir(*folders); }

  // The names in the recovery folder.
  std::vector<std::string> recovery_files() const {
    // A folder that does not exist sets `error` and gives an empty list, so the tests can read
    // "empty" as "nothing left behind" whether or not the folder was ever made.
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entries(recovery_dir(app_data()), error), end; !error && entries != end;
         entries.increment(error)) {
      names.push_back(entries->path().filename().string());
    }
    return names;
  }

  // The saved recordings, by file name.
  std::map<std::string, std::string> saved_recordings() const {
    // Maps each name to the full bytes of its file. As above, a missing folder counts as no
    // recordings.
    std::map<std::string, std::string> found;
    std::error_code error;
    for (fs::directory_iterator entries(saved_dir(), error), end; !error && entries != end; entries.increment(error)) {
      found[entries->path().filename().string()] = read_file(entries->path());
    }
    return found;
  }

  // Drains `chunks` for `session` on its own thread, as the recording start does.
  std::size_t drain(const std::string& session, std::vector<recorder::Chunk> chunks, std::uint32_t rate) {
    // The unbounded channel takes all chunks before there is a reader. The drain then finds them
    // queued and the channel closed behind them, so it ends by itself and the join below returns.
    auto channel = support::unbounded_channel<recorder::Chunk>();
    {
      auto sender = std::move(channel.sender);  // gone at the end of this block: the channel then closes
      for (auto& chunk : chunks) (void)sender.send(std::move(chunk));
    }
    auto thread =
        support::spawn_thread("test-drain", [receiver = std::move(channel.receiver), session, rate]() mutable {
          run_dictation_audio_drain(std::move(receiver), session, rate);
        });
    thread.join();
    // This is the size of the whole file, not of what this call added: two drains of one sample
    // each into the same tap give 2 and then 4. No regular file at that path counts as 0.
    return fs::is_regular_file(pcm_path()) ? fs::file_size(pcm_path()) : 0;
  }

  // The start-up recovery against `server`, its 1.5 s wait run out on the manual clock.
  void recover_against(test_http::LoopbackServer& server) {
    auto task = spawn_recover_orphan_dictation(fx.app, backend_client::BackendEndpoint{server.url(), "s3cret"});
    // The task must already be waiting when the clock moves. If the advance came first, the wait
    // would start from the later time and nothing would ever end it.
    ASSERT_TRUE(fx.clock->wait_for_waiters(1, testing::kRealBound));
    fx.clock->advance(kOrphanRecoveryDelay);
    ASSERT_TRUE(task.join().has_value());
  }

  // The same object is handed to the app's states in the constructor, so text the recovery stores
  // there can be read here directly.
  std::shared_ptr<LatestResult> latest = std::make_shared<LatestResult>();
};

TEST_F(DictationRecoveryTest, WavHeaderDescribesTheWholeSamples) {
  const std::string pcm = pcm16({1, -2});
  // The sizes follow from the 4 bytes of samples: 0x28 is 40, the 36 header bytes after the RIFF
  // size plus 4, and the data length is 4. The format is PCM, one channel, 0x3E80 = 16000 samples
  // and 0x7D00 = 32000 bytes a second, 2 bytes a frame, 16 bits a sample. The explicit string
  // lengths are needed because the literals hold zero bytes, at which a plain C string would end.
  const std::string expected_header = std::string("RIFF") + std::string("\x28\x00\x00\x00", 4) + "WAVEfmt " +
                                      std::string("\x10\x00\x00\x00\x01\x00\x01\x00", 8) +
                                      std::string("\x80\x3E\x00\x00\x00\x7D\x00\x00\x02\x00\x10\x00", 12) + "data" +
                                      std::string("\x04\x00\x00\x00", 4);
  // A last sample torn in half by the crash is left out; the header counts what stays.
  for (const std::string& tap : {pcm, pcm + "x"}) {
    const std::string wav = wav_from_pcm16(tap);
    ASSERT_EQ(wav.size(), kWavHeaderBytes + 4) << tap.size();
    EXPECT_EQ(wav.substr(0, kWavHeaderBytes), expected_header) << tap.size();
    EXPECT_EQ(wav.substr(kWavHeaderBytes), pcm) << tap.size();
  }
}

// One second is 16000 samples of two bytes, 32000 bytes, and that is the shortest take worth
// recovering; one byte less is discarded. The seconds in the log line are rounded down, so 95999
// bytes, almost three seconds, read as ~2s.
TEST_F(DictationRecoveryTest, OrphansByLength) {
  struct Case {
    std::size_t bytes;
    bool recovered;
    std::string line;
  };
  const Case cases[] = {
      {31'999, false, "[recovery] orphan too short (31999 bytes) — discarding"},
      {32'000, true, "[recovery] orphan dictation found (32000 bytes, ~1s) — re-transcribing"},
      {95'999, true, "[recovery] orphan dictation found (95999 bytes, ~2s) — re-transcribing"},
      {32'001, true, "(32001 bytes, ~1s)"},
  };
  for (const auto& c : cases) {
    // The two files are laid down by hand, without opening a tap. With a tap open, recovery would
    // take them for a running take and leave them alone.
    write_file(pcm_path(), std::string(c.bytes, '\x01'));
    write_file(json_path(), R"({"rate":16000,"started_at":1})");
    auto orphans = recover_orphan_audio(fx.app);
    ASSERT_EQ(orphans.size(), c.recovered ? 1u : 0u) << c.bytes;
    EXPECT_TRUE(logger.sink().contains(c.recovered ? Level::Warn : Level::Info, c.line)) << c.bytes;
    EXPECT_FALSE(fs::exists(pcm_path())) << c.bytes;
    EXPECT_FALSE(fs::exists(json_path())) << c.bytes;
    // A recovered orphan keeps its file until it is settled; a short one is gone at once.
    EXPECT_EQ(recovery_files().size(), c.recovered ? 1u : 0u) << c.bytes;
    if (c.recovered) {
      // Whole samples only: an odd last byte is left out.
      const std::string& wav = orphans[0].wav;
      // For 95999 bytes this is 95998, so the header must hold 96034 at offset 4 and 95998 at
      // offset 40, the last field before the samples start at 44.
      const std::size_t samples_bytes = c.bytes - c.bytes % 2;
      EXPECT_EQ(wav.size(), kWavHeaderBytes + samples_bytes);
      EXPECT_EQ(u32_at(wav, 4), samples_bytes + 36) << c.bytes;
      EXPECT_EQ(u32_at(wav, 40), samples_bytes) << c.bytes;
      // Settling the orphan removes its file. Left in place, it would spoil the counts of the next
      // row.
      orphan_delivered(orphans[0]);
      EXPECT_TRUE(recovery_files().empty()) << c.bytes;
    }
  }
  // Nothing there: none, silently.
  logger.sink().clear();
  EXPECT_TRUE(recover_orphan_audio(fx.app).empty());
  EXPECT_TRUE(logger.sink().events().empty());
}

TEST_F(DictationRecoveryTest, SamplesBecomeLittleEndianSixteenBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> samples{0.0f, 1.0f, -1.0f, 2.5f, -7.0f, 0.5f, -0.5f, nan, -0.00001f};
  // Samples are clamped to -1..1, scaled by 32767 and cut toward zero: 2.5 becomes 32767, 0.5
  // gives 16383.5 and so 16383, and -0.00001 gives about -0.33 and so 0. Not-a-number becomes
  // silence. At 16000 Hz the number of samples is unchanged.
  EXPECT_EQ(capture_chunk_to_pcm16(samples, 16000), pcm16({0, 32767, -32767, 32767, -32767, 16383, -16383, 0, 0}));
  // 48 kHz comes down to a third of the samples.
  const std::vector<float> loud(480, 1.0f);
  const std::string at_16k = capture_chunk_to_pcm16(loud, 48000);
  // 480 samples at 48 kHz are 10 ms, which is 160 samples at 16 kHz, or 320 bytes.
  ASSERT_EQ(at_16k.size(), 320u);
  EXPECT_EQ(at_16k.substr(0, 4), pcm16({32767, 32767}));
}

TEST_F(DictationRecoveryTest, TapRecordsTheDrainPrivatelyUntilCleared) {
  // The wall time is pinned so that the milliseconds in the json file can be compared exactly.
  fx.clock->set_wall_now(support::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  begin_in_progress_recording(fx.app, "s1");
  EXPECT_TRUE(in_progress_active());
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[recovery] dictation capture started"));
  EXPECT_EQ(read_file(json_path()), R"({"rate":16000,"started_at":1700000000123})");
  // The audio is private speech, so the folder is open to its owner alone (0700) and both files
  // are 0600. The mask leaves out the set-id and sticky bits, which are not of interest here.
  EXPECT_EQ(fs::status(recovery_dir(app_data())).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& path : {pcm_path(), json_path()}) {
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << path;
  }

  const std::vector<float> first{0.5f, -0.5f};
  const std::vector<float> second{1.0f};
  // Three samples of two bytes from two chunks; the next check shows they land in the order sent.
  EXPECT_EQ(drain("s1", {first, second}, 16000), 6u);
  EXPECT_EQ(read_file(pcm_path()), pcm16({16383, -16383, 32767}));
  EXPECT_TRUE(logger.sink().contains(Level::Debug, "[dictation_audio] drain finished id=s1 chunks=2"));

  // The take is still processing: the start-up recovery leaves its files alone.
  EXPECT_TRUE(recover_orphan_audio(fx.app).empty());
  EXPECT_TRUE(fs::exists(pcm_path()));

  // The finished drain did not end the tap. Only this clear, which names the session that opened
  // it, does so and removes both files.
  clear_in_progress_recording(fx.app, "s1");
  EXPECT_FALSE(in_progress_active());
  EXPECT_FALSE(fs::exists(pcm_path()));
  EXPECT_FALSE(fs::exists(json_path()));
}

// Failing to open the tap must not hold up the take: the drain still empties the channel and
// counts both chunks, it just has nowhere to write them.
TEST_F(DictationRecoveryTest, AFailedOpenLeavesTheFlagClearAndTheDrainWritesNothing) {
  struct Case {
    const char* name;
    std::function<void()> sabotage;
    std::string warning;
  };
  const Case cases[] = {
      {"folder is a file", [&] { write_file(recovery_dir(app_data()), "not a folder"); },
       "[recovery] cannot create recovery dir: "},
      {"pcm path is a folder", [&] { fs::create_directories(pcm_path()); }, "[recovery] cannot open recovery file: "},
  };
  for (const auto& c : cases) {
    // Clears a plain file as well as a folder. If the file of the first row stayed, the second row
    // could not create a folder beneath that path.
    fs::remove_all(recovery_dir(app_data()));
    c.sabotage();
    // Both rows expect the same drain line, so the log is emptied to keep the first row's line
    // from satisfying the second.
    logger.sink().clear();
    begin_in_progress_recording(fx.app, "s1");
    EXPECT_FALSE(in_progress_active()) << c.name;
    EXPECT_TRUE(logger.sink().contains(Level::Warn, c.warning)) << c.name;
    drain("s1", {std::vector<float>{0.1f}, std::vector<float>{0.2f}}, 16000);
    EXPECT_TRUE(logger.sink().contains(Level::Debug, "drain finished id=s1 chunks=2")) << c.name;
    // Asks for a regular file rather than for existence, because in the second row a folder stands
    // at this very path.
    EXPECT_FALSE(fs::is_regular_file(pcm_path())) << c.name;
  }
}

// There is one tap at a time and it belongs to the session that opened it last. Chunks and clears
// that carry another session's id must leave it untouched.
TEST_F(DictationRecoveryTest, ANewerTapSurvivesTheClearOfAnOlderTake) {
  begin_in_progress_recording(fx.app, "old");
  begin_in_progress_recording(fx.app, "new");  // replaces the old take's tap
  // Late chunks of the old take must not be mixed into the new take's audio, so the file holds
  // nothing until the new session drains its one sample.
  EXPECT_EQ(drain("old", {std::vector<float>{0.5f}}, 16000), 0u);
  EXPECT_EQ(drain("new", {std::vector<float>{0.5f}}, 16000), 2u);

  clear_in_progress_recording(fx.app, "old");
  EXPECT_TRUE(in_progress_active());
  EXPECT_TRUE(fs::exists(pcm_path()));
  // The tap is still open for writing after the old take's clear: 2 bytes from before plus 2 now.
  EXPECT_EQ(drain("new", {std::vector<float>{0.5f}}, 16000), 4u);

  // A clear that names no session (a cancel) ends whatever tap is open.
  clear_in_progress_recording(fx.app);
  EXPECT_FALSE(in_progress_active());
  EXPECT_FALSE(fs::exists(pcm_path()));
}

TEST_F(DictationRecoveryTest, RecoveryOffersTheTranscriptWhenThePolishIsBlank) {
  test_http::LoopbackServer server;
  // The first argument is the polished text, here only blanks, and the second the transcript. A
  // blank polish must not hide words that were heard.
  server.reply(
      "POST", "/v1/voice/polish",
      test_http::Reply::events({test_http::Step::send(testing::done_event("  ", "hello from before the crash"))}));
  // Built hidden, so that its being visible later shows that the recovery brought it forward.
  auto main = fx.shell->build_window(platform::WindowBuilder("main", "index.html").visible(false));
  ASSERT_TRUE(main.has_value());
  write_file(pcm_path(), std::string(32'000, '\0'));
  // An object without rate or start time is enough; recovery does not depend on either.
  write_file(json_path(), "{}");

  recover_against(server);

  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(fs::exists(pcm_path()));
  EXPECT_EQ(*latest->text.lock(), "hello from before the crash");
  EXPECT_TRUE(fx.shell->window_state("main")->visible);
  auto events = fx.shell->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "dictation-recovered");
  EXPECT_EQ(events[0].payload.dump(), R"({"text":"hello from before the crash"})");
  // The count is that of the transcript offered, 27 characters, not of the blank polish.
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[recovery] recovered 27 chars from a crashed dictation"));
  const auto trail = recent_breadcrumbs().dump();
  EXPECT_NE(trail.find("recovery:attempt"), std::string::npos);
  EXPECT_NE(trail.find("recovery:recovered"), std::string::npos);
}

TEST_F(DictationRecoveryTest, AFailedRunKeepsTheOrphanAsASavedRecordingAndABlankOneOffersNothing) {
  struct Case {
    const char* name;
    test_http::Reply reply;
    Level level;
    std::string line;
    // An error says nothing about the audio, so it is kept for another try. A run that succeeded
    // and heard no words has settled the matter, and the audio goes.
    bool kept;
  };
  const Case cases[] = {
      {"server error", test_http::Reply::json(R"({"error":"boom"})", 500), Level::Warn,
       "[recovery] re-transcribe failed: ", true},
      {"blank texts", test_http::Reply::events({test_http::Step::send(testing::done_event(" ", " "))}), Level::Info,
       "[recovery] orphan produced empty transcript — nothing to recover", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(saved_dir());
    // Failed runs pile up within one test, so the row is measured against the count before it.
    const std::size_t failed_before = dictation->failed_runs().size();
    test_http::LoopbackServer server;
    server.reply("POST", "/v1/voice/polish", c.reply);
    const std::string pcm(40'000, '\x02');
    write_file(pcm_path(), pcm);
    write_file(json_path(), "{}");
    recover_against(server);
    EXPECT_EQ(server.request_count(), 1u);
    // Holds for both rows: once the orphan is saved or dropped, nothing remains for the next start
    // to recover again.
    EXPECT_TRUE(recovery_files().empty());
    EXPECT_TRUE(logger.sink().contains(c.level, c.line));
    EXPECT_TRUE(fx.shell->emitted().empty());
    EXPECT_FALSE(latest->text.lock()->has_value());
    const auto saved = saved_recordings();
    ASSERT_EQ(saved.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    const std::string name = saved.begin()->first;
    EXPECT_EQ(saved.begin()->second, wav_from_pcm16(pcm));
    // Takes off the dot and the three letters of the extension. The rest is the audio id, and the
    // failed run below must carry the same one, since that is what ties it to this file.
    const std::string audio_id = name.substr(0, name.size() - 4);
    EXPECT_TRUE(is_uuid_text(audio_id)) << name;
    EXPECT_EQ(fs::status(saved_dir() / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(saved_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Offered as the last failed take, so the retry shortcut runs it.
    const auto failed = dictation->failed_runs();
    ASSERT_EQ(failed.size(), failed_before + 1);
    EXPECT_EQ(failed.back().audio_id, audio_id);
    EXPECT_TRUE(logger.sink().contains(Level::Warn, "[recovery] interrupted take kept as saved recording audio_id=" +
                                                        audio_id + " (re-transcribe failed)"));
  }
}

// Each path an orphan takes, starting from the tap of a real program killed with SIGKILL in the
// middle of its take.
class CrashedTakeTest : public DictationRecoveryTest {
 protected:
  // Given to the child and used again to build the expected samples, so the two cannot drift
  // apart. It must stay above the one-second minimum or the take would be discarded as too short.
  static constexpr int kCrashedSeconds = 2;

  // Runs a take in the child program and kills it while it records: its tap is left behind.
  void crash_a_take() {
    support::process::Command command(TOLVANE_CRASHING_TAKE_PATH);
    // The child gets this test's own data folder, so the tap it leaves lies exactly where the
    // recovery of this process looks.
    command.args({(temp.path() / "data").string(), std::to_string(kCrashedSeconds)});
    command.stdin_mode(support::process::Stdio::Piped).stdout_mode(support::process::Stdio::Piped);
    auto child = support::process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    // Ten bytes are "recording" and its line end. Killing before that line arrives could hit a
    // child with no tap yet. The real clock is used because the child is a real process, which the
    // manual clock does not govern.
    auto line = child->stdout_pipe()->read_exact(10, support::real_clock()->now() + testing::kRealBound);
    ASSERT_TRUE(line) << "the take never reported that it records";
    ASSERT_EQ(*line, "recording\n");
    ASSERT_TRUE(child->kill());
    auto status = child->wait_until(support::real_clock()->now() + testing::kRealBound);
    ASSERT_TRUE(status);
    // Makes sure the child was killed rather than ended by itself. SIGKILL cannot be caught, so
    // none of its clean-up code has run.
    ASSERT_EQ(status->signal(), SIGKILL) << status->display();
    // The whole tone is on disk at the moment of death; samples held back in a buffer of the child
    // would be missing here.
    ASSERT_EQ(read_file(pcm_path()), crashed_pcm());
  }

  static std::string crashed_pcm() { return testing::crash_take_tone_pcm(kCrashedSeconds); }

  // The one saved recording there is, with its audio id.
  std::pair<std::string, std::string> only_saved_recording() const {
    const auto saved = saved_recordings();
    if (saved.size() != 1) return {};
    const std::string& name = saved.begin()->first;
    return {name.substr(0, name.size() - 4), saved.begin()->second};
  }
};

TEST_F(CrashedTakeTest, ANewTakeSetsTheCrashedTakeAsideInsteadOfWritingOverIt) {
  // The assertions in crash_a_take only leave that helper. The wrapper ends the test too, which
  // would otherwise go on without a crashed tap.
  ASSERT_NO_FATAL_FAILURE(crash_a_take());
  // A new take uses the same pcm path, so the leftover has to be moved away before the file is
  // opened.
  begin_in_progress_recording(fx.app, "next");
  EXPECT_TRUE(in_progress_active());
  // 160 samples make 320 bytes: the new file started empty and was not appended to the crashed
  // one.
  EXPECT_EQ(drain("next", {std::vector<float>(160, 0.5f)}, 16000), 320u);
  clear_in_progress_recording(fx.app, "next");  // the new take ends normally

  auto orphans = recover_orphan_audio(fx.app);
  // Just one orphan: the clear removed the new take's files but not the audio set aside.
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].wav, wav_from_pcm16(crashed_pcm()));
}

TEST_F(CrashedTakeTest, StartUpRecoveryDeliversTheCrashedTakeThenRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(crash_a_take());
  test_http::LoopbackServer server;
  server.reply("POST", "/v1/voice/polish",
               test_http::Reply::events({test_http::Step::send(testing::done_event("words from the crash", "w"))}));
  recover_against(server);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(*latest->text.lock(), "words from the crash");
  // Once its text is delivered, the audio is kept neither for recovery nor as a saved recording.
  EXPECT_TRUE(recovery_files().empty());
  EXPECT_TRUE(saved_recordings().empty());
}

// The start-up and the heal route must end alike when the words cannot be had: the audio is saved
// whole, the failed run carries its id, and no event is emitted.
TEST_F(CrashedTakeTest, AnUndeliveredCrashedTakeBecomesASavedRecording) {
  struct Case {
    const char* name;
    std::function<void()> recover;
  };
  const Case cases[] = {
      {"start-up recovery, backend run fails",
       [this] {
         test_http::LoopbackServer server;
         server.reply("POST", "/v1/voice/polish", test_http::Reply::json(R"({"error":"boom"})", 503));
         recover_against(server);
       }},
      {"heal with no backend running",
       [this] { run_heal_recovery(fx.app, std::make_shared<backend_client::BackendState>()); }},
      {"heal, backend run fails",
       [this] {
         test_http::LoopbackServer server;
         server.reply("POST", "/v1/voice/polish", test_http::Reply::json(R"({"error":"boom"})", 503));
         auto backend = std::make_shared<backend_client::BackendState>();
         // A filled endpoint is what makes the backend count as running; the row above passes a
         // state without one.
         backend->endpoint.lock()->emplace(backend_client::BackendEndpoint{server.url(), "s3cret"});
         // The heal does its work before it returns: no clock has to be advanced and no task
         // joined, and the server is still alive while it runs.
         run_heal_recovery(fx.app, backend);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(saved_dir());
    const std::size_t failed_before = dictation->failed_runs().size();
    ASSERT_NO_FATAL_FAILURE(crash_a_take());
    c.recover();
    const auto [audio_id, wav] = only_saved_recording();
    ASSERT_TRUE(is_uuid_text(audio_id));
    EXPECT_EQ(wav, wav_from_pcm16(crashed_pcm()));
    EXPECT_TRUE(recovery_files().empty());
    const auto failed = dictation->failed_runs();
    ASSERT_EQ(failed.size(), failed_before + 1);
    EXPECT_EQ(failed.back().audio_id, audio_id);
    EXPECT_TRUE(fx.shell->emitted().empty());
  }
}

TEST_F(CrashedTakeTest, ACrashedTakeThatCannotBeSavedStaysForTheNextRecovery) {
  ASSERT_NO_FATAL_FAILURE(crash_a_take());
  // The saved-audio folder cannot be made: a file stands where it should be.
  write_file(saved_dir(), "in the way");
  // With no endpoint there is nothing to transcribe with, so saving is the only way out, and that
  // fails here.
  run_heal_recovery(fx.app, std::make_shared<backend_client::BackendState>());
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[recovery] the interrupted take stays in "));
  ASSERT_EQ(recovery_files().size(), 1u);

  fs::remove(saved_dir());
  // The failed save cost nothing: with the obstacle gone, the next recovery gets the same samples
  // back in full.
  auto orphans = recover_orphan_audio(fx.app);
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].wav, wav_from_pcm16(crashed_pcm()));
}

}  // namespace
}  // namespace hesk::shell
