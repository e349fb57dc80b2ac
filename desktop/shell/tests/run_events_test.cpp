// Run events and the main window's close on the recording shell; the exit sequence on the
// recording meeting processing and the manual clock.
#include "desktop/shell/events/run_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/fake/fake_backend_process.h"
#include "desktop/shell/backend/backend_pid_files.h"
#include "desktop/shell/meeting/meeting_seam.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/testing/recording_dictation.h"
#include "support/base/spawn_thread.h"
#include "support/log/testing/recording_sink.h"
#include "support/process/child.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using backend_client::FakeBackendProcess;
using platform::RunEvent;
using support::log::Level;

constexpr auto kShutdownBound = std::chrono::seconds(20);  // failure guard on another thread's work
// The sequence logs this line when its cleanup is done. Tests compare the position of other
// messages with it, and the restart test looks for it before the program is started again.
constexpr std::string_view kFinalLine = "[main] shutdown cleanup complete — exiting process";
constexpr std::string_view kTimedOut =
    "[meeting_engine] shutdown timed out waiting for active processing to stop; startup recovery will resume it";
// This warning carries a "count" field that holds the number of distinct meeting ids taken from
// processing, not the number of state files written, so the two can differ.
constexpr std::string_view kMarked = "[meeting_engine] marked interrupted processing jobs for startup recovery";

// Builds the two windows on the recording shell and feeds single run events to the handler. The
// tests then read the effect from the recorded window state, the log sink or the event itself.
class RunEvents : public ::testing::Test {
 protected:
  // Both windows start hidden, so a window found visible later was shown by the test or by the
  // handler. The "status-bar" window gives the fullscreen test a second window that can take the
  // focus away from "main".
  RunEvents() {
    for (const char* label : {"main", "status-bar"}) {
      platform::WindowBuilder builder(label, "index.html");
      builder.visible(false);
      EXPECT_TRUE(fx.shell->build_window(builder));
    }
  }
  // The default arguments hold just a program path, which is a plain start. The event is taken by
  // reference because the handler answers through it, as the exit request test reads back with
  // exit_prevented().
  void fire(RunEvent& event, std::vector<std::string> arguments = {"/opt/tolvane/hesk_desktop"}) {
    RunEventServices services;
    services.arguments = std::move(arguments);
    // Replaces the real end of the process. An event that wrongly ran the exit sequence would
    // otherwise end the test program, and here it becomes an ordinary test failure.
    services.exit.end_process = [](int) { ADD_FAILURE() << "this event must not end the program"; };
    handle_run_event(fx.app, event, services);
  }
  // Takes a fresh copy of the recorded state on each call, so it can be asked before and after an
  // event. The window must still exist, since the result is unwrapped without a check.
  platform::fake::FakeWindowState main_state() const { return fx.shell->window_state("main").value(); }

  // Declared before fx, so it is built first and destroyed last, and the recording logger is in
  // place for the fixture's whole life.
  support::log::testing::ScopedRecordingLogger logs;
  testing::AppFixture fx;
};

// The autostart flag counts at any position after the program path, but must match as a whole and
// in the same case. "--tolvane-autostart=1" and the upper-case spelling therefore still show the
// window.
TEST_F(RunEvents, ReadyShowsTheMainWindowUnlessStartedAtLogin) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool shown;
  };
  const Case cases[] = {
      {"plain start", {"/opt/tolvane/hesk_desktop"}, true},
      {"at login", {"/opt/tolvane/hesk_desktop", "--tolvane-autostart"}, false},
      {"at login, among others", {"/opt/tolvane/hesk_desktop", "--port", "0", "--tolvane-autostart"}, false},
      {"another case", {"/opt/tolvane/hesk_desktop", "--TOLVANE-AUTOSTART"}, true},
      {"as a prefix only", {"/opt/tolvane/hesk_desktop", "--tolvane-autostart=1"}, true},
  };
  for (const Case& c : cases) {
    logs.sink().clear();
    // Each case starts from a hidden and minimised window, so that showing it has to change all
    // three of visible, focused and minimised, and nothing carries over from the case before.
    ASSERT_TRUE(fx.shell->window("main")->hide());
    ASSERT_TRUE(fx.shell->window("main")->minimise());
    RunEvent ready = RunEvent::ready();
    fire(ready, c.arguments);
    EXPECT_EQ(main_state().visible, c.shown) << c.name;
    EXPECT_EQ(main_state().focused, c.shown) << c.name;
    // Showing also restores the window. For "plain start" minimised must have become false, while
    // for "at login" it stays true because the event leaves the window alone.
    EXPECT_EQ(main_state().minimised, !c.shown) << c.name;
    EXPECT_EQ(logs.sink().count(Level::Info, "[main] launch-at-login startup — main window left hidden"),
              c.shown ? 0u : 1u)
        << c.name;
  }
}

// The log line depends on the arguments alone, not on finding a window. With "main" removed, the
// handler must get past the failed lookup and still write it once.
TEST_F(RunEvents, ReadyAtLoginWithoutAMainWindowStillSaysSo) {
  ASSERT_TRUE(fx.shell->remove_window("main"));
  RunEvent ready = RunEvent::ready();
  fire(ready, {"x", "--tolvane-autostart"});
  EXPECT_EQ(logs.sink().count(Level::Info, "[main] launch-at-login startup — main window left hidden"), 1u);
}

// A missing code and code 0 are different things. Without a code the request is refused and the
// program keeps running, while 0 is a real exit code and lets the exit go on.
TEST_F(RunEvents, AnExitRequestWithoutACodeIsPreventedOneWithACodeGoesOn) {
  RunEvent from_user = RunEvent::exit_requested(std::nullopt);
  fire(from_user);
  EXPECT_TRUE(from_user.exit_prevented());
  RunEvent quit = RunEvent::exit_requested(0);
  fire(quit);
  EXPECT_FALSE(quit.exit_prevented());
}

TEST_F(RunEvents, ClosingTheMainWindowHidesItAndNoExitFollows) {
  register_main_window_handler(fx.app);
  ASSERT_TRUE(fx.shell->window("main")->show());
  // The return value tells whether the window really closed. The registered handler refuses the
  // close and hides the window instead, so the window object remains and can be shown again later.
  EXPECT_FALSE(fx.shell->request_close("main")) << "the window closed";
  EXPECT_FALSE(main_state().visible);
  EXPECT_FALSE(fx.shell->exited());
  EXPECT_TRUE(fx.shell->window("main")) << "the window is gone";
}

TEST_F(RunEvents, ClosingTheMainWindowInFullscreenLeavesFullscreenAndKeepsItInFront) {
  register_main_window_handler(fx.app);
  auto main = fx.shell->window("main");
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->set_fullscreen(true));
  // Moves the focus to the other window first. Without this step "main" could still be focused
  // from show(), and the last check would pass even if the handler never brought it to the front.
  ASSERT_TRUE(fx.shell->window("status-bar")->set_focus());
  EXPECT_FALSE(fx.shell->request_close("main"));
  EXPECT_FALSE(main_state().fullscreen);
  EXPECT_TRUE(main_state().visible);
  EXPECT_TRUE(main_state().focused);
}

TEST_F(RunEvents, AFullscreenQuestionThatFailsHidesTheWindow) {
  register_main_window_handler(fx.app);
  ASSERT_TRUE(fx.shell->window("main")->show());
  // Makes the shell's is_fullscreen call on the main window return an error. The handler then
  // takes the same way as for a window that is not in fullscreen, and hides it.
  fx.shell->fail("window main", "is_fullscreen", "no answer");
  EXPECT_FALSE(fx.shell->request_close("main"));
  EXPECT_FALSE(main_state().visible);
}

// --- the exit sequence ---

class ExitSequence : public ::testing::Test {
 protected:
  // Wires the fakes to one another: the meetings share the fixture's manual clock, so a job's end
  // and the sequence's wait are measured on the same time line, and both work below one temporary
  // folder.
  ExitSequence() {
    folders.local_app_data_folder = temp.path() / "data";
    meetings->meetings_root = temp.path() / "meetings";
    meetings->clock = fx.clock;
    // The explicit type argument registers the fake as the MeetingProcessing interface rather than
    // as its own recording class.
    fx.states->manage<MeetingProcessing>(meetings);
    fx.states->manage(std::make_shared<backend_client::BackendState>());
    fx.states->manage(handles);
    services.folders = &folders;
    // Records the exit status instead of ending the process, so run_exit_sequence returns to the
    // test. The entry in steps lets the restart test compare the order of restart and end.
    services.end_process = [this](int status) {
      ended_with.push_back(status);
      steps.push_back("end");
    };
  }

  // Creates the meeting's folder and, when a phase is given, a state with no interruption text.
  // Passing nullopt leaves a folder without any state, which the sequence treats as unfinished.
  std::filesystem::path meeting(const std::string& id, std::optional<std::string> phase) {
    std::filesystem::path folder = meetings->meetings_root / id;
    std::filesystem::create_directories(folder);
    if (phase) meetings->states[folder] = {*phase, std::nullopt};
    return folder;
  }
  // Puts a fake backend into the shared handle that ends as soon as it is told to terminate. Its
  // calls go to backend_record, which the fixture also owns, so they can be read after the
  // sequence has dropped the handle.
  void give_backend(int pid) {
    *handles->handle.lock() = backend_client::BackendHandle::child(
        std::make_unique<FakeBackendProcess>(pid, FakeBackendProcess::EndsOn::Terminate,
                                             support::process::ExitStatus::exited(0), backend_record),
        "http://127.0.0.1:1", "s", fx.clock);
  }
  // Writes every pid file the backend may have left, creating the parent folders first because
  // opening a file for writing does not create them.
  void write_pid_files() {
    for (const auto& path : backend_pid_paths(folders)) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "4242";
    }
  }
  // Runs the sequence on a thread and moves the clock whenever it waits on it, until it is
  // done; gives how far the clock moved.
  support::Duration run_driving_the_clock() {
    // Set by the exit thread after the sequence has returned and read by the loop below. It is
    // atomic because two threads use it at once.
    std::atomic<bool> done{false};
    support::SteadyTime start = fx.clock->now();
    auto thread = support::spawn_thread("exit", [&] {
      run_exit_sequence(fx.app, services);
      done = true;
    });
    // The limit runs on the real clock, since the manual clock moves only when this loop moves it
    // and could never end a stuck test.
    auto give_up = std::chrono::steady_clock::now() + kShutdownBound;
    while (!done && std::chrono::steady_clock::now() < give_up) {
      // Time moves one slice, and only while a thread is waiting on the clock. Advancing without a
      // waiter would let time run ahead of the sequence and make the measured distance too large.
      // The 50 ms limit lets the loop look at done again.
      if (fx.clock->wait_for_waiters(1, 50ms)) fx.clock->advance(kShutdownWaitSlice);
    }
    EXPECT_TRUE(done) << "the exit did not end";
    // After a failure the jump is far enough to pass a wait that still hangs on the manual clock,
    // so that the join below has a chance to return.
    if (!done) fx.clock->advance(std::chrono::hours(1000));
    (void)thread.join();
    return fx.clock->now() - start;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& event : logs.sink().events()) out.push_back(event.message);
    return out;
  }
  // Gives the number of messages when the text was never logged. Callers must therefore also check
  // the result against messages().size(), as a missing message would otherwise look like a very
  // late one.
  std::size_t position(const std::string& message) {
    auto all = messages();
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), message) - all.begin());
  }

  support::log::testing::ScopedRecordingLogger logs;
  testing::AppFixture fx;
  core::testing::TempFolder temp;
  // The services hold a pointer to this member. It is declared before them and so outlives them.
  core::FixedFolderProvider folders;
  std::shared_ptr<testing::RecordingMeetingProcessing> meetings =
      std::make_shared<testing::RecordingMeetingProcessing>();
  std::shared_ptr<backend_client::BackendHandleState> handles = std::make_shared<backend_client::BackendHandleState>();
  std::shared_ptr<FakeBackendProcess::Record> backend_record = std::make_shared<FakeBackendProcess::Record>();
  ExitServices services;
  std::vector<int> ended_with;
  std::vector<std::string> steps;
};

// Of the two queued meetings, m-1 is still transcribing and gets the interruption text with its
// phase kept, while m-2 is summarized and stays untouched. The logged count is still 2, because
// both ids were taken.
TEST_F(ExitSequence, AnUnfinishedQueuedMeetingIsMarkedInterruptedAFinishedOneIsLeft) {
  auto transcribing = meeting("m-1", "transcribing");
  auto summarized = meeting("m-2", "summarized");
  meetings->queued_ids = {"m-2", "m-1"};
  run_exit_sequence(fx.app, services);

  EXPECT_EQ(meetings->states[transcribing],
            (std::pair<std::string, std::optional<std::string>>{"transcribing", std::string(kMeetingInterruptedText)}));
  EXPECT_EQ(meetings->states[summarized], (std::pair<std::string, std::optional<std::string>>{"summarized", {}}));
  auto events = logs.sink().events();
  auto marked = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.message == kMarked; });
  ASSERT_NE(marked, events.end());
  EXPECT_EQ(marked->level, Level::Warn);
  EXPECT_EQ(marked->target, "hesk_desktop::meeting_engine");
  EXPECT_EQ(marked->fields, (support::log::Fields{{"count", "2"}}));
  EXPECT_EQ(ended_with, std::vector<int>{0});
}

// Six ids go in, one being processed and five queued, and "c" appears twice, so five are distinct.
// "a" has already failed, "gone" has no folder and "bad id!" is not usable as one, which leaves
// the writes to b and c in sorted order.
TEST_F(ExitSequence, IdsAreSortedAndTakenOnceAndOnlyUsableFoldersAreWritten) {
  meeting("b", std::nullopt);  // no state yet: written
  meeting("a", "failed");
  meeting("c", "uploading");
  meetings->processing_id = "c";
  meetings->queued_ids = {"c", "b", "gone", "bad id!", "a"};
  run_exit_sequence(fx.app, services);

  std::vector<std::string> writes;
  for (const std::string& call : meetings->exit_calls()) {
    if (call.starts_with("write ")) writes.push_back(call);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"write b", "write c"}));
  EXPECT_TRUE(meetings->queued_ids.empty()) << "the queued jobs stay queued";
  auto events = logs.sink().events();
  auto marked = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.message == kMarked; });
  ASSERT_NE(marked, events.end());
  EXPECT_EQ(marked->fields, (support::log::Fields{{"count", "5"}})) << "the count is of distinct ids taken";
}

// The list fixes the whole order of calls. The second signal follows the stopped session and comes
// before the ids are taken, and the wait for running work comes last.
TEST_F(ExitSequence, AnActiveCaptureIsStoppedBetweenTheTwoShutdownSignals) {
  meetings->capture_active = true;
  run_exit_sequence(fx.app, services);
  EXPECT_EQ(meetings->exit_calls(), (std::vector<std::string>{"signal_shutdown", "capture_active", "stop_session",
                                                              "signal_shutdown", "take_ids", "wait"}));
  EXPECT_EQ(logs.sink().count(Level::Info, "[meeting_engine] finalizing active recording on shutdown"), 1u);
  EXPECT_EQ(logs.sink().count(Level::Warn, std::string(kMarked)), 0u) << "nothing was taken";
}

TEST_F(ExitSequence, AJobThatNeverStopsTimesOutAfterThreeSecondsAndTheRestFollows) {
  // The job's end lies beyond any time the clock reaches, so the wait can end only by its own
  // limit.
  meetings->processing_until = support::SteadyTime::max();
  give_backend(4242);
  write_pid_files();
  support::Duration moved = run_driving_the_clock();

  EXPECT_GE(moved, kShutdownProcessingWait);
  // The clock moves in whole slices, so the sequence may notice the limit a little late. Two
  // slices are allowed for that.
  EXPECT_LT(moved, kShutdownProcessingWait + 2 * kShutdownWaitSlice);
  std::size_t timed_out = position(std::string(kTimedOut));
  std::size_t backend_stop = position("[backend] shutting down daemon pid=4242");
  std::size_t final_line = position(std::string(kFinalLine));
  // The position must lie inside the list. Together with the two comparisons below this proves
  // that all three messages were logged, and in this order.
  ASSERT_LT(final_line, messages().size());
  EXPECT_LT(timed_out, backend_stop);
  EXPECT_LT(backend_stop, final_line);
  EXPECT_EQ(backend_record->snapshot().front(), FakeBackendProcess::Call::Terminate);
  // The sequence takes the handle out of the shared state, so nobody can reach the stopped backend
  // through it afterwards.
  EXPECT_FALSE(handles->handle.lock()->has_value());
  for (const auto& path : backend_pid_paths(folders)) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(ended_with, std::vector<int>{0});
}

TEST_F(ExitSequence, AJobThatStopsInTimeEndsTheWaitWithoutTheWarning) {
  meetings->processing_until = fx.clock->now() + 450ms;
  support::Duration moved = run_driving_the_clock();
  EXPECT_GE(moved, 450ms);
  // Time moves in whole slices, so these bounds allow just the first multiple of the slice that is
  // not below 450 ms. The wait must end at the first look after the job has stopped.
  EXPECT_LT(moved, 450ms + kShutdownWaitSlice);
  EXPECT_EQ(logs.sink().count(Level::Warn, std::string(kTimedOut)), 0u);
  EXPECT_EQ(ended_with, std::vector<int>{0});
}

TEST_F(ExitSequence, AbsentPidFilesGiveNoWarningOneThatCannotGoIsWarned) {
  run_exit_sequence(fx.app, services);
  EXPECT_EQ(logs.sink().count(Level::Warn, "[backend-guard] failed to clear pid file"), 0u);

  logs.sink().clear();
  // A folder with something in it where the primary file should be.
  std::filesystem::path primary = backend_pid_path(folders);
  // A folder that is not empty cannot be removed like a file, so clearing this pid file fails. The
  // sequence warns and still ends with status 0, which gives the second entry in ended_with.
  std::filesystem::create_directories(primary / "inside");
  run_exit_sequence(fx.app, services);
  EXPECT_EQ(logs.sink().count(Level::Warn, "[backend-guard] failed to clear pid file " + primary.string() + ": "), 1u);
  EXPECT_EQ(ended_with, (std::vector<int>{0, 0}));
}

TEST_F(ExitSequence, APoisonedHandleLockSkipsTheBackendStop) {
  give_backend(4242);
  try {
    auto guard = handles->handle.lock();
    // Throwing while the guard is alive poisons the lock as the guard is unwound. The sequence
    // must then leave the backend alone, yet still write its final line and end the process.
    throw std::runtime_error("failed while holding the handle");
  } catch (const std::runtime_error&) {
  }
  run_exit_sequence(fx.app, services);
  EXPECT_TRUE(backend_record->snapshot().empty()) << "the backend was stopped";
  EXPECT_EQ(logs.sink().count(Level::Info, std::string(kFinalLine)), 1u);
  EXPECT_EQ(ended_with, std::vector<int>{0});
}

TEST_F(ExitSequence, ARequestedRestartStartsTheProgramAgainAfterTheSequence) {
  struct Case {
    bool requested;
    std::vector<std::string> steps;
  };
  for (const Case& c : {Case{true, {"restart", "end"}}, Case{false, {"end"}}}) {
    // Steps and log are cleared in each round. A final line left from the first round would
    // otherwise satisfy the check made inside restart_program in the second.
    steps.clear();
    bool cleaned_before_restart = false;
    services.restart_requested = [&] { return c.requested; };
    services.restart_program = [&] {
      cleaned_before_restart = logs.sink().contains(Level::Info, std::string(kFinalLine));
      steps.push_back("restart");
    };
    logs.sink().clear();
    run_exit_sequence(fx.app, services);
    EXPECT_EQ(steps, c.steps) << "requested=" << c.requested;
    // Without a request restart_program never runs and the flag keeps its initial false, so
    // comparing with c.requested covers both cases.
    EXPECT_EQ(cleaned_before_restart, c.requested) << "the restart came before the sequence's end";
  }
}

// This application has the backend handle registered but no meeting processing. The meeting steps
// are skipped, and the backend must still be stopped and the process ended.
TEST_F(ExitSequence, WithoutMeetingProcessingTheBackendPartStillRuns) {
  testing::AppFixture bare;
  bare.states->manage(handles);
  give_backend(77);
  run_exit_sequence(bare.app, services);
  EXPECT_FALSE(backend_record->snapshot().empty());
  EXPECT_EQ(ended_with, std::vector<int>{0});
}

TEST_F(ExitSequence, TheExitRunEventRunsTheSequence) {
  RunEvent exit = RunEvent::exit();
  RunEventServices run_services;
  // The copied callbacks still point at this fixture, so the end of the process is recorded in
  // ended_with here too.
  run_services.exit = services;
  handle_run_event(fx.app, exit, run_services);
  EXPECT_EQ(ended_with, std::vector<int>{0});
  EXPECT_EQ(meetings->exit_calls().front(), "signal_shutdown");
}

// A real process replaces itself: same program, same arguments, and none of the old run's
// descriptors beyond the standard three.
TEST(Reexecute, TheNewRunGetsTheArgumentsAndOnlyTheStandardDescriptors) {
  core::testing::TempFolder temp;
  support::process::Command command(TOLVANE_RESTART_PROBE_PATH);
  command.args({(temp.path() / "marker").string(), "--tolvane-autostart", "two words"});
  command.stdout_mode(support::process::Stdio::Piped).stderr_mode(support::process::Stdio::Piped);
  auto child = support::process::spawn(command);
  ASSERT_TRUE(child) << child.error();
  // The probe is a separate process, so the limit has to be on the real clock.
  auto output = child->output_until(support::real_clock()->now() + kShutdownBound);
  ASSERT_TRUE(output) << "the probe did not end";
  EXPECT_TRUE(output->status.success()) << output->status.display() << output->stderr_bytes;
  // The marker path is the first argument but is not part of the expected text, as it changes with
  // each run. Descriptors above 2 in the list would mean that the old run's files leaked into the
  // new one.
  EXPECT_EQ(output->stdout_bytes, "restarted --tolvane-autostart two words | fds 0 1 2\n");
}

TEST(ProcessArguments, StartWithThisProgram) {
  auto arguments = process_arguments();
  ASSERT_FALSE(arguments.empty());
  // Searches for the name as a part of the first argument, because the path in front of it depends
  // on how the tests were started.
  EXPECT_NE(arguments.front().find("hesk_desktop_shell_tests"), std::string::npos) << arguments.front();
}

}  // namespace
}  // namespace hesk::shell
