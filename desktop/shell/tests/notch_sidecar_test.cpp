/*
 * Checks the traffic with the notch sidecar in three ways. Action lines go straight to the line
 * handler, with a fake clipboard, opener and vocabulary behind it; shell events go through a link
 * whose other pipe end the test reads; and a shell script is started as a real sidecar process to
 * cover both directions together. Vocabulary actions run as tasks on the app's executor, so what
 * they recorded may be read only after it has shut down. The script waits for one forwarded line
 * before it answers, so a test must emit an event before it joins the reader.
 */
#include "desktop/shell/sidecar/notch_sidecar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/tray/tray_polish.h"
#include "desktop/shell/vocabulary_seam.h"
#include "paster/utf16.h"
#include "platform/clipboard/fake/fake_clipboard.h"
#include "platform/input/fake/fake_input_injector.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using support::log::Level;

// Writes each call down as one line of text, so a test can compare the whole list. The calls come
// from tasks that may overlap, hence the lock in each method. A missing recording id is written as
// a dash, which keeps it apart from an id that was sent.
class RecordingNotchVocabulary final : public NotchVocabulary {
 public:
  void confirm_term(const backend_client::BackendEndpoint& endpoint, std::string term, std::string original,
                    std::string decision, std::optional<std::string> recording_id) override {
    std::lock_guard lock(mutex);
    calls.push_back("confirm " + endpoint.base_url + " " + term + "/" + original + "/" + decision + "/" +
                    recording_id.value_or("-"));
  }
  void confirm_batch(const backend_client::BackendEndpoint&, std::vector<backend_client::ConfirmBatchItem> items,
                     std::optional<std::string> recording_id) override {
    std::lock_guard lock(mutex);
    // The items are kept separately, since the text line for a batch names only its recording id.
    batches.push_back(items);
    calls.push_back("batch " + recording_id.value_or("-"));
  }
  void block_correction(const backend_client::BackendEndpoint&, std::string variant,
                        std::string wrong_replacement) override {
    std::lock_guard lock(mutex);
    calls.push_back("block " + variant + "/" + wrong_replacement);
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::vector<backend_client::ConfirmBatchItem>> batches;
};

// The paster needs a reader for the focused field. This one finds no text, so no test here depends
// on what has the focus on the machine.
class NoFieldReads final : public paster::FocusedValueReader {
 public:
  std::optional<std::string> uia_read_focused(bool, std::optional<std::uint32_t>, std::chrono::milliseconds) override {
    return std::nullopt;
  }
};

class SidecarActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    // Saved audio is looked for under a fresh temporary folder, so the tests stay away from the
    // user's own data and an id such as abc matches no file.
    folders->local_app_data_folder = temp.path();
    environment->folders = folders;
    fx.states->manage(environment);
    // Registered under the interface type, because state is looked up by type; without the
    // explicit argument it would be stored under the recording class and not be found as a
    // NotchVocabulary.
    fx.states->manage<NotchVocabulary>(vocabulary);
    fx.states->manage(backend);
    insertion->paster = std::make_shared<paster::Paster>(input, clipboard, fx.clock, no_reads);
    fx.states->manage(insertion);
    services.opener = opener;
  }
  // An empty endpoint is how the handler sees that the backend is not running, so before this call
  // vocabulary actions are dropped.
  void start_backend() {
    backend->endpoint.lock()->emplace(backend_client::BackendEndpoint{"http://127.0.0.1:9", "s"});
  }
  void line(std::string_view text) { handle_sidecar_line(fx.app, services, text); }
  // Lets the vocabulary tasks the lines started run to their end.
  std::vector<std::string> finished_calls() {
    // Call this last in a test, as the executor takes no further work. After the shutdown no task
    // is left to write, so the list is read without the lock.
    fx.app.executor().shutdown();
    return vocabulary->calls;
  }

  core::testing::TempFolder temp;
  testing::AppFixture fx;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  std::shared_ptr<ShellEnvironment> environment = std::make_shared<ShellEnvironment>();
  std::shared_ptr<RecordingNotchVocabulary> vocabulary = std::make_shared<RecordingNotchVocabulary>();
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  // These fakes share the app's clock, so they have to stay declared after fx: members are built
  // in the order of declaration.
  platform::FakeInputInjector input{fx.clock};
  platform::FakeClipboard clipboard{fx.clock};
  NoFieldReads no_reads;
  std::shared_ptr<TextInsertionState> insertion = std::make_shared<TextInsertionState>();
  std::shared_ptr<platform::FakeUriOpener> opener = std::make_shared<platform::FakeUriOpener>();
  NotchActionServices services;
  support::log::testing::ScopedRecordingLogger logs;
};

TEST_F(SidecarActions, MalformedAndUnknownLinesAreLoggedAndSkipped) {
  // The carriage return at the end must not spoil the line, as a sidecar may end its lines in CR
  // LF.
  line("{\"type\":\"ready\"}\r");
  line("    ");
  // Valid JSON but not an object with a type, so it counts as an unhandled action. The next line
  // does not parse at all and is the one that gives a warning.
  line("[1,2]");
  line("not json");
  line("{\"type\":7}");
  line("{\"type\":\"dismiss\"}");
  EXPECT_EQ(logs.sink().count(Level::Info, "[notch] sidecar ready"), 1u);
  EXPECT_EQ(logs.sink().count(Level::Info, "[notch] unhandled action: "), 2u);  // the array and the number
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[notch] bad action line: "));
  // The four are one ready, two unhandled actions and one bad line.
  EXPECT_EQ(logs.sink().events().size(), 4u) << "spaces and dismiss log nothing";
}

TEST_F(SidecarActions, VocabularyActionsNeedTheBackendAndRunAsTasks) {
  line(R"({"type":"confirm","term":"Kelo","original":"kilo","decision":"learn"})");
  EXPECT_TRUE(logs.sink().events().empty()) << "no backend: nothing, silently";
  start_backend();
  line(R"({"type":"confirm","term":"Kelo","original":"kilo","decision":"learn","recording_id":"r1"})");
  line(R"({"type":"block","variant":"teh","wrong_replacement":"the"})");
  // Of the four items two survive. The first has no corrected text and the 5 is not an object, so
  // both are dropped; the second is kept, but its numeric tag and null context become empty; the
  // last is kept whole.
  line(R"({"type":"confirm_batch","recording_id":"r2","items":[{"original":"a"},
          {"original":"b","corrected":"c","tag":4,"context":null}, 5, {"original":"d","corrected":"e","context":"x","tag":"t"}]})");
  // None of these three may reach the vocabulary: an empty list, a list in which each item lacks
  // one of the two required texts, and items that are an object instead of a list.
  line(R"({"type":"confirm_batch","items":[]})");
  line(R"({"type":"confirm_batch","items":[{"original":"a"},{"corrected":"b"}]})");
  line(R"({"type":"confirm_batch","items":{"original":"a","corrected":"b"}})");
  // The tasks run side by side, in any order.
  EXPECT_THAT(finished_calls(), ::testing::UnorderedElementsAre("confirm http://127.0.0.1:9 Kelo/kilo/learn/r1",
                                                                "block teh/the", "batch r2"));
  // Read only after finished_calls has ended the tasks. One batch for four batch lines shows that
  // the three unusable ones were dropped before the call.
  ASSERT_EQ(vocabulary->batches.size(), 1u);
  const std::vector<backend_client::ConfirmBatchItem> expected = {{"b", "c", std::nullopt, std::nullopt},
                                                                  {"d", "e", "x", "t"}};
  ASSERT_EQ(vocabulary->batches[0].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(vocabulary->batches[0][i].original, expected[i].original);
    EXPECT_EQ(vocabulary->batches[0][i].corrected, expected[i].corrected);
    EXPECT_EQ(vocabulary->batches[0][i].context, expected[i].context);
    EXPECT_EQ(vocabulary->batches[0][i].tag, expected[i].tag);
  }
}

TEST_F(SidecarActions, RetryOpenAudioAndCopyDetails) {
  // An id or text that is empty or missing is ignored without a log line, so these four leave no
  // trace.
  line(R"({"type":"retry","audio_id":""})");
  line(R"({"type":"retry"})");
  line(R"({"type":"open_audio"})");
  line(R"({"type":"copy_details","text":""})");
  EXPECT_TRUE(logs.sink().events().empty());
  EXPECT_TRUE(opener->opened().empty());

  // The id is present but no audio is saved under it, so the opener is not reached and the failure
  // is logged with the id.
  line(R"({"type":"open_audio","audio_id":"abc"})");
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[notch] reveal saved audio failed audio_id=abc: "));

  // Letters outside ASCII show that the text is converted to the clipboard's Unicode format and
  // not copied byte for byte.
  line(R"({"type":"copy_details","text":"Grüße ✓"})");
  EXPECT_EQ(clipboard.contents(), (std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>{
                                      {platform::kClipboardUnicodeText, paster::clipboard_text_bytes("Grüße ✓")}}));
  clipboard.fail_empty("denied");
  line(R"({"type":"copy_details","text":"again"})");
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[notch] copy details failed: EmptyClipboard failed: denied"));
  // The clipboard has to be closed on the failing path too, since an open one keeps other programs
  // from using it.
  EXPECT_FALSE(clipboard.is_open());
}

TEST(SidecarForwarding, EventsAndStateReachTheSidecarAsSortedLinesOfTheirOwn) {
  testing::AppFixture fx;
  // The first end is for reading and stays with the test; the second is for writing and is moved
  // into the link, which owns it from then on.
  auto pipe = support::process::make_pipe(fx.clock);
  ASSERT_TRUE(pipe);
  auto link = std::make_shared<NotchSidecarLink>(std::move(pipe->second), std::nullopt, fx.clock);
  register_sidecar_forwarding(fx.app, link);

  // Only the state is passed on, under the name kind; the extra field x is dropped.
  ASSERT_TRUE(fx.app.shell().emit("app-state", Value(support::json::Object{{"state", "recording"}, {"x", 1}})));
  // A state that is not text produces no line at all, which is why the expected output has a
  // single state line.
  ASSERT_TRUE(fx.app.shell().emit("app-state", Value(support::json::Object{{"state", 3}})));
  // The other fields are passed on here, but the payload's own type gives way to the event's: old
  // becomes done.
  ASSERT_TRUE(
      fx.app.shell().emit("voice-done", Value(support::json::Object{{"text", "hi"}, {"type", "old"}, {"a", 1}})));
  // A payload that is not an object has no fields to pass on, so the line carries the type alone.
  ASSERT_TRUE(fx.app.shell().emit("voice-done", Value("just text")));
  ASSERT_TRUE(fx.app.shell().emit("auto-update-ready", Value(support::json::Object{{"version", "2"}})));
  ASSERT_TRUE(fx.app.shell().emit("voice-token", Value(support::json::Object{{"t", "x"}})));  // not forwarded

  // Read once, after all the emits, so the comparison covers the order of the lines as well as
  // their text.
  ASSERT_TRUE(pipe->first.read_available());
  EXPECT_EQ(pipe->first.take_buffered(),
            "{\"kind\":\"recording\",\"type\":\"state\"}\n"
            "{\"a\":1,\"text\":\"hi\",\"type\":\"done\"}\n"
            "{\"type\":\"done\"}\n"
            "{\"type\":\"update_ready\",\"version\":\"2\"}\n");

  // A sidecar that went away drops what is written, quietly.
  pipe->first.close();
  // The emit must still succeed, so a sidecar that has ended cannot disturb the rest of the shell.
  EXPECT_TRUE(fx.app.shell().emit("voice-error", Value(support::json::Object{{"message", "m"}})));
}

// A sidecar program the test writes: it passes its first line from us on to a file, then sends
// the actions in "actions.txt" and ends.
class SidecarProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    sidecar = temp.path() / std::string(kNotchExecutableName);
    // The stream is a temporary and is closed at the end of the statement, so the script is
    // complete before anything starts it.
    std::ofstream(sidecar) << "#!/bin/sh\n"
                              "here=$(dirname \"$0\")\n"
                              "IFS= read -r line\n"
                              "printf '%s\\n' \"$line\" > \"$here/received.txt\"\n"
                              "cat \"$here/actions.txt\"\n";
    // Gives the owner the right to run it and everyone else none; a program that anyone may write
    // to is passed over.
    fs::permissions(sidecar, fs::perms::owner_all);
    // The sidecar is looked for in the folder of this path, so the desktop program itself need not
    // exist there.
    setup.exe_path = temp.path() / "hesk_desktop";
    setup.env = support::Env::hermetic();
    // The flag belongs to the process, not to the app under test, so it is cleared before and
    // after each test.
    set_status_bar_suppressed(false);
  }
  void TearDown() override { set_status_bar_suppressed(false); }
  // Binary mode keeps the line ends and odd bytes just as the test wrote them.
  void actions(const std::string& text) { std::ofstream(temp.path() / "actions.txt", std::ios::binary) << text; }

  core::testing::TempFolder temp;
  fs::path sidecar;
  NotchSidecarSetup setup;
  testing::AppFixture fx;
  support::log::testing::ScopedRecordingLogger logs;
};

TEST_F(SidecarProgram, OnlyTheExactSwitchStartsIt) {
  // The switch is compared as it stands, without trimming or other words for yes: only the plain
  // value 1 counts.
  for (const char* value : {"true", " 1", "1 ", "yes"}) {
    setup.env.set(std::string(kNotchSidecarSwitch), value);
    EXPECT_FALSE(start_notch_sidecar(fx.app, setup)) << value;
  }
  setup.env.unset(std::string(kNotchSidecarSwitch));
  EXPECT_FALSE(start_notch_sidecar(fx.app, setup));
  EXPECT_TRUE(logs.sink().events().empty());
  EXPECT_FALSE(status_bar_suppressed());
}

TEST_F(SidecarProgram, AMissingOrUntrustedProgramLeavesThePill) {
  setup.env.set(std::string(kNotchSidecarSwitch), "1");
  fs::permissions(sidecar, fs::perms::all);  // anyone may change it
  EXPECT_FALSE(start_notch_sidecar(fx.app, setup));
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "passed over: anyone may write to it"));
  fs::remove(sidecar);
  EXPECT_FALSE(start_notch_sidecar(fx.app, setup));
  // The count of two covers both attempts: the program that was passed over and the one that was
  // removed end in the same fallback.
  EXPECT_EQ(logs.sink().count(Level::Warn, "[notch] sidecar binary not found — using status-bar pill"), 2u);
  EXPECT_FALSE(logs.sink().contains(Level::Info, "[notch] spawning sidecar"));
  EXPECT_FALSE(status_bar_suppressed());
  // No link may stay registered after a failed start, or other code would find a sidecar that is
  // not there.
  EXPECT_FALSE(fx.states->try_state<NotchSidecarLink>());
}

TEST_F(SidecarProgram, StartsBesideTheExecutableTalksBothWaysAndStopsReadingAtBytesThatAreNotText) {
  setup.env.set(std::string(kNotchSidecarSwitch), "1");
  // The first line ends in CR LF and still counts, the blank one is skipped and wave is unknown.
  // The byte 0xff cannot occur in UTF-8, so reading stops there and the second ready is never
  // handled.
  actions(
      "{\"type\":\"ready\"}\r\n"
      "   \n"
      "{\"type\":\"wave\"}\n"
      "{\"type\":\"bad\xff\"}\n"
      "{\"type\":\"ready\"}\n");
  auto reader = start_notch_sidecar(fx.app, setup);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(status_bar_suppressed());
  EXPECT_TRUE(fx.states->try_state<NotchSidecarLink>());
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[notch] sidecar opt-in active — status-bar pill suppressed"));
  // The sidecar answers only after our first line.
  ASSERT_TRUE(fx.app.shell().emit("app-state", Value(support::json::Object{{"state", "idle"}})));
  // The reader ends by itself at the bad bytes; joining it first makes sure that its log lines are
  // complete.
  ASSERT_TRUE(reader->join());
  EXPECT_EQ(logs.sink().count(Level::Info, "[notch] sidecar ready"), 1u) << "nothing after the bad bytes is read";
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[notch] unhandled action: wave"));
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[notch] sidecar stdout closed"));
  // The script writes this file before it sends its actions, so it is finished once the reader has
  // handled them.
  std::ifstream received(temp.path() / "received.txt");
  std::string first;
  std::getline(received, first);
  EXPECT_EQ(first, "{\"kind\":\"idle\",\"type\":\"state\"}");
}

TEST_F(SidecarProgram, AnOverLongLineIsDroppedAndTheNextOneStillCounts) {
  setup.env.set(std::string(kNotchSidecarSwitch), "1");
  // The braces, quotes and key add 11 bytes to the value, so the first line is 11 bytes over the
  // limit. The second has no line feed and ends with the stream.
  actions("{\"type\":\"" + std::string(kMaxSidecarLineBytes, 'x') + "\"}\n{\"type\":\"ready\"}");
  auto reader = start_notch_sidecar(fx.app, setup);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(fx.app.shell().emit("app-state", Value(support::json::Object{{"state", "idle"}})));
  ASSERT_TRUE(reader->join());
  // The long line is reported once, however many reads it took to arrive, and its remainder must
  // not be taken for a new line.
  EXPECT_EQ(logs.sink().count(Level::Warn, "[notch] dropped an action line longer than"), 1u);
  EXPECT_FALSE(logs.sink().contains(Level::Info, "unhandled action"));
  EXPECT_EQ(logs.sink().count(Level::Info, "[notch] sidecar ready"), 1u) << "a last line without a line feed counts";
}

}  // namespace
}  // namespace hesk::shell
