// The problem solve against the fake backend service (a child on a loopback port), with the real
// paster over fake input, the accessibility fake for the foreground process and a recording
// stand-in for the dictation pipeline's link.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/assistant/developer_profiles.h"
#include "desktop/assistant/problem_commands.h"
#include "desktop/assistant/problem_solve.h"
#include "desktop/assistant/testing/recording_dictation_link.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/tray/tray_polish.h"
#include "paster/paster.h"
#include "paster/uia_worker.h"
#include "paster/utf16.h"
#include "platform/accessibility/fake/fake_accessibility.h"
#include "platform/clipboard/fake/fake_clipboard.h"
#include "platform/input/fake/fake_input_injector.h"

namespace hesk::assistant {
namespace {

using namespace std::chrono_literals;
using backend_client::testing::FakeBackendProgram;
using support::json::Value;

// The process the fixture puts in the foreground. Rows that need a different one use 7.
constexpr std::uint32_t kTargetPid = 4242;
// Given both to the fake and to the backend endpoint, and expected back as the bearer token.
constexpr std::string_view kSecret = "problem-secret";

// A complete successful reply around the given output. The "extra" key is there on purpose: a
// reply with a key the client does not know must still parse.
std::string solve_body(std::string_view output) {
  support::json::Object body{{"run_id", "srv-1"},
                             {"output", std::string(output)},
                             {"model_used", "solver-2"},
                             {"prompt_version", "p7"},
                             {"latency_ms", support::json::Object{{"prompt", 5}, {"model", 40}, {"total", 50}}},
                             {"context_mode", "project"},
                             {"extra", true}};
  return Value(std::move(body)).dump();
}

// The foreground process as the accessibility fake reports it, optionally after a hang on the
// test's clock, so a hung window query can be played out without real waiting.
class HangingForeground final : public platform::AccessibilityBackend {
 public:
  HangingForeground(std::shared_ptr<platform::FakeAccessibility> inner, std::shared_ptr<support::ManualClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  std::unique_ptr<platform::AutomationClient> connect() override { return inner_->connect(); }
  std::optional<std::uint32_t> foreground_process_id() override {
    // Set before the sleep, so a test can tell that the read has begun before it moves the clock.
    // The process id is read only after the hang, as a late answer would be.
    entered.store(true);
    if (hang > support::Duration::zero()) clock_->sleep_for(hang);
    return inner_->foreground_process_id();
  }
  // Set this before the solve starts, because it is a plain field read on another thread.
  // `entered` is polled while that thread runs and so is atomic.
  support::Duration hang = support::Duration::zero();
  std::atomic<bool> entered{false};

 private:
  std::shared_ptr<platform::FakeAccessibility> inner_;
  std::shared_ptr<support::ManualClock> clock_;
};

// The text the paster typed, from the key-down units the fake input got.
std::string typed_by(const platform::FakeInputInjector& input) {
  std::vector<std::uint8_t> units;
  for (const platform::KeyEvent& event : input.injected_events()) {
    // Key-up events carry the same unit again, so counting them would double every character;
    // events without the Unicode flag carry no text.
    if ((event.flags & platform::kKeyEventUnicode) == 0 || (event.flags & platform::kKeyEventKeyUp) != 0) continue;
    // Low byte first, so U+00E9 is pushed as E9 00.
    units.push_back(static_cast<std::uint8_t>(event.scan_code & 0xFF));
    units.push_back(static_cast<std::uint8_t>(event.scan_code >> 8));
  }
  // Units that do not decode give a visible marker, which fails a comparison with the expected
  // text instead of looking like nothing was typed.
  return paster::utf16_bytes_to_string(units).value_or("<not UTF-16>");
}

// Wires a solve from end to end: the request goes to the fake backend, the answer goes through the
// focus check to the paster, and events and link calls are recorded for the test. Each test gets
// its own fake backend, so the received requests start empty and need no baseline.
class ProblemSolve : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    ASSERT_TRUE(fake.ok());
    folders->local_app_data_folder = temp.path();
    auto env = std::make_shared<shell::ShellEnvironment>();
    env->folders = folders;
    env->env = support::Env::hermetic();
    // HTTP runs on the fixture's manual clock, so its timeouts move only when a test advances that
    // clock.
    env->http = support::http::HttpServices{f.clock, std::make_shared<const support::Env>(env->env),
                                            std::make_shared<support::BlockingPool>()};
    f.states->manage(env);
    *backend->endpoint.lock() = backend_client::BackendEndpoint{fake.base_url(), std::string(kSecret)};
    f.states->manage(backend);

    // By default the expected process has the focus, so a solve types its output unless a test
    // changes this.
    accessibility->set_foreground_process_id(kTargetPid);
    auto insertion = std::make_shared<shell::TextInsertionState>();
    insertion->uia_worker = uia;
    insertion->paster = paster;
    f.states->manage(insertion);
    // State is looked up by type, so the link is registered as the DictationLink interface and not
    // as the recording class the test holds.
    std::shared_ptr<DictationLink> as_link = link;
    f.states->manage(as_link);
    f.states->manage(pending);
  }

  std::string typed_text() const { return typed_by(*input); }
  std::vector<platform::fake::EmittedEvent> events_named(std::string_view name) const {
    std::vector<platform::fake::EmittedEvent> out;
    for (auto& event : f.shell->emitted()) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }
  std::vector<backend_client::testing::FakeRequest> solve_requests() {
    std::vector<backend_client::testing::FakeRequest> out;
    for (auto& request : fake.received()) {
      if (request.path == "/v1/problem/solve") out.push_back(std::move(request));
    }
    return out;
  }
  void answer(int status, const std::string& body) { fake.script_answer("POST /v1/problem/solve", status, body); }
  // Leaves a report waiting for a project choice, as if it had been made at created_ms. The two
  // candidates differ in id, name and context, so a request body shows which one was used.
  // "Proj-A" has capitals to test that ids are compared exactly.
  void park(std::uint64_t created_ms) {
    *pending->problem.lock() = PendingProblem{"the build fails",
                                              {DeveloperMatchedProject{"Proj-A", "Alpha", "ctx a", "alpha", 5},
                                               DeveloperMatchedProject{"proj-b", "Beta", "ctx b", "beta", 5}},
                                              "field text",
                                              "run-9",
                                              kTargetPid,
                                              created_ms};
  }
  // The manual clock's wall time in milliseconds since the epoch, the same scale as created_ms, so
  // advancing the clock ages a parked report.
  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(f.clock->wall_now().time_since_epoch()).count());
  }

  // Members are built in the order they are declared. The clock in this fixture must exist before
  // the fakes that take it.
  shell::testing::AppFixture f;
  core::testing::TempFolder temp;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  FakeBackendProgram fake{std::string(kSecret)};
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::shared_ptr<platform::FakeAccessibility> accessibility = std::make_shared<platform::FakeAccessibility>(f.clock);
  // Wraps the accessibility fake. With `hang` left at zero it passes the answer straight through.
  std::shared_ptr<HangingForeground> foreground = std::make_shared<HangingForeground>(accessibility, f.clock);
  std::shared_ptr<paster::UiaWorker> uia = std::make_shared<paster::UiaWorker>(foreground, f.clock);
  std::shared_ptr<platform::FakeInputInjector> input = std::make_shared<platform::FakeInputInjector>(f.clock);
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>(f.clock);
  // The paster takes the input, clipboard and worker by reference, so all three must be declared
  // above it.
  std::shared_ptr<paster::Paster> paster = std::make_shared<paster::Paster>(*input, *clipboard, f.clock, *uia);
  std::shared_ptr<testing::RecordingDictationLink> link = std::make_shared<testing::RecordingDictationLink>();
  std::shared_ptr<PendingProblemState> pending = std::make_shared<PendingProblemState>();
};

// The bodies are compared as whole strings, which fixes the key order as well as the values.
// Missing optional values are sent as null and not left out.
TEST_F(ProblemSolve, RequestBodiesCarryAllNineKeys) {
  struct Case {
    const char* name;
    ProblemSolveInput input;
    std::string body;
  };
  // The context mode follows the project: "generic" without one, "project" with one. The last
  // input field, the expected process, never appears in the body; it matters only for delivery.
  const Case cases[] = {
      {"generic, nothing optional",
       ProblemSolveInput{"the build fails", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"({"transcript":"the build fails","context_mode":"generic","project_id":null,"project_name":null,)"
       R"("project_context":null,"screen_context":null,"client_run_id":null,"platform":"linux","app_version":"2.4.4"})"},
      {"project with screen context and run id",
       ProblemSolveInput{"orders crash", "panic: nil map", "run-1",
                         DeveloperMatchedProject{"p1", "Orders", "Go service", "orders", 6}, std::nullopt},
       R"({"transcript":"orders crash","context_mode":"project","project_id":"p1","project_name":"Orders",)"
       R"("project_context":"Go service","screen_context":"panic: nil map","client_run_id":"run-1",)"
       R"("platform":"linux","app_version":"2.4.4"})"},
  };
  for (const Case& c : cases) {
    answer(200, solve_body("ok"));
    auto solved = solve_developer_problem(c.input, backend, f.app);
    ASSERT_TRUE(solved.has_value()) << c.name << ": " << solved.error();
    auto requests = solve_requests();
    ASSERT_FALSE(requests.empty()) << c.name;
    // Requests from earlier rows are still in the list, so the last one belongs to this row.
    EXPECT_EQ(requests.back().body, c.body) << c.name;
    EXPECT_EQ(requests.back().header("authorization"), "Bearer " + std::string(kSecret)) << c.name;
  }
}

// The solve itself succeeds in all these rows; they differ in what becomes of the output. It is
// typed if no process was expected or the expected one still has the focus. Otherwise it is kept
// for a manual paste.
TEST_F(ProblemSolve, DeliveryTypesOnlyIntoTheProcessThatHadTheFocus) {
  struct Case {
    const char* name;
    // nullopt means the caller did not note a process, which skips the focus comparison.
    std::optional<std::uint32_t> expected_pid;
    std::optional<std::uint32_t> foreground;
    std::string output;
    // Makes the insert itself fail, after the focus check has passed.
    bool block_insert;
    std::string typed;
    const char* status;
    const char* message;
    // The size given in the ready-to-paste event, or nullopt if no such event may be sent. It
    // counts characters and not bytes: three "é" are six bytes in UTF-8 but give 3, and "use a
    // mutex" gives 11.
    std::optional<std::uint64_t> ready_chars;
    // What the link holds as the latest result. Text that could not be typed is still kept here,
    // but blank output is not stored at all.
    std::optional<std::string> latest;
  };
  // Three kinds of manual paste are told apart. A focus mismatch keeps the text and announces its
  // length. A failed insert keeps the text but sends no ready event. Blank output does neither.
  // The voice-output message is the same for all three.
  const Case cases[] = {
      {"same process", kTargetPid, kTargetPid, "use a mutex", false, "use a mutex", "pasted", "Pasted", std::nullopt,
       "use a mutex"},
      {"no expected process: typed at once", std::nullopt, 7, "use a mutex", false, "use a mutex", "pasted", "Pasted",
       std::nullopt, "use a mutex"},
      {"another process has the focus", kTargetPid, 7, "\xC3\xA9\xC3\xA9\xC3\xA9", false, "", "manual_paste",
       "Ready to Paste", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"no foreground window", kTargetPid, std::nullopt, "use a mutex", false, "", "manual_paste", "Ready to Paste", 11,
       "use a mutex"},
      {"a zero process id counts as none", kTargetPid, 0, "use a mutex", false, "", "manual_paste", "Ready to Paste",
       11, "use a mutex"},
      {"blank output", kTargetPid, kTargetPid, "  \n ", false, "", "manual_paste", "Ready to Paste", std::nullopt,
       std::nullopt},
      {"the insert fails", kTargetPid, kTargetPid, "use a mutex", true, "", "manual_paste", "Ready to Paste",
       std::nullopt, "use a mutex"},
  };
  for (const Case& c : cases) {
    shell::testing::AppFixture local;
    // A fresh program around the same fakes: the events, the link and the typed text start empty.
    auto local_input = std::make_shared<platform::FakeInputInjector>(local.clock);
    auto local_clipboard = std::make_shared<platform::FakeClipboard>(local.clock);
    // Built on the plain accessibility fake, not on the hanging wrapper, so the focus answer in
    // these rows comes at once.
    auto local_uia = std::make_shared<paster::UiaWorker>(accessibility, local.clock);
    auto local_paster = std::make_shared<paster::Paster>(*local_input, *local_clipboard, local.clock, *local_uia);
    // Blocks input from the first call and makes emptying the clipboard fail, so neither typing
    // nor a paste through the clipboard can deliver the text.
    if (c.block_insert) {
      local_input->block_from_call(0);
      local_clipboard->fail_empty("the clipboard is locked");
    }
    auto insertion = std::make_shared<shell::TextInsertionState>();
    insertion->uia_worker = local_uia;
    insertion->paster = local_paster;
    local.states->manage(insertion);
    // The environment is borrowed from the fixture, so HTTP keeps using the fixture's clock while
    // the paster and its fakes use the local one.
    local.states->manage(f.states->try_state<shell::ShellEnvironment>());
    auto local_link = std::make_shared<testing::RecordingDictationLink>();
    std::shared_ptr<DictationLink> as_link = local_link;
    local.states->manage(as_link);
    // The foreground process is read when the answer is delivered, so it must be set before the
    // solve starts, as must the scripted reply.
    accessibility->set_foreground_process_id(c.foreground);
    answer(200, solve_body(c.output));

    auto solved = solve_developer_problem(
        ProblemSolveInput{"the build fails", std::nullopt, "run-3", std::nullopt, c.expected_pid}, backend, local.app);
    // Output that could not be typed is not an error; `inserted` is what tells the caller.
    ASSERT_TRUE(solved.has_value()) << c.name << ": " << solved.error();
    EXPECT_EQ(solved->response.output, c.output) << c.name;
    EXPECT_EQ(solved->inserted, c.status == std::string("pasted")) << c.name;

    EXPECT_EQ(typed_by(*local_input), c.typed) << c.name;

    std::vector<Value> outputs, ready;
    for (auto& event : local.shell->emitted()) {
      if (event.name == "voice-output") outputs.push_back(event.payload);
      if (event.name == kReadyToPasteEvent) ready.push_back(event.payload);
    }
    // Exactly one voice-output for each solve, whether the text was typed or left for a manual
    // paste.
    ASSERT_EQ(outputs.size(), 1u) << c.name;
    EXPECT_EQ(outputs[0].dump(),
              Value(support::json::Object{{"message", c.message}, {"run_id", "run-3"}, {"status", c.status}}).dump())
        << c.name;
    if (c.ready_chars) {
      ASSERT_EQ(ready.size(), 1u) << c.name;
      EXPECT_EQ(ready[0].dump(), Value(support::json::Object{{"chars", *c.ready_chars}}).dump()) << c.name;
    } else {
      EXPECT_TRUE(ready.empty()) << c.name;
    }
    EXPECT_EQ(local_link->latest_result(), c.latest) << c.name;
    // The problem_solving status is the first thing the link hears, ahead of anything the delivery
    // tells it.
    EXPECT_EQ(local_link->calls().front(), "voice_status problem_solving transcript=the build fails run=run-3")
        << c.name;
  }
}

// The right process has the focus here, so only the slow answer can keep the text from being
// typed.
TEST_F(ProblemSolve, AHungFocusCheckDefersAfterHalfASecond) {
  // Four times as long as the delivery is willing to wait, so the wait ends while the read is
  // still stuck.
  foreground->hang = 2s;
  answer(200, solve_body("use a mutex"));
  // The solve blocks on the manual clock, so it runs on the executor and leaves this thread free
  // to advance it.
  auto solving = f.app.executor().spawn([&] {
    return solve_developer_problem(
        ProblemSolveInput{"the build fails", std::nullopt, "run-4", std::nullopt, kTargetPid}, backend, f.app);
  });
  // The hung read and the delivery's wait for it both wait on the clock.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!foreground->entered.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(foreground->entered.load());
  // Both waits must be registered before the clock moves; one that started after an advance would
  // end later than the steps below assume. The 20 s is a real-time bound for the test, not part of
  // the behaviour.
  ASSERT_TRUE(f.clock->wait_for_waiters(2, 20s));
  // One millisecond short of the limit: the solve must still be waiting. The next step brings it
  // to exactly 500 ms.
  f.clock->advance(499ms);
  EXPECT_FALSE(solving.is_finished());
  f.clock->advance(1ms);
  auto solved = solving.join();
  ASSERT_TRUE(solved.has_value());
  // join gives a result around the solve's own result, so the outer one is checked before the
  // inner one is read.
  ASSERT_TRUE(solved->has_value()) << solved->error();
  EXPECT_FALSE((*solved)->inserted);
  EXPECT_EQ(typed_text(), "");
  EXPECT_EQ(events_named(kReadyToPasteEvent).size(), 1u);
  EXPECT_EQ(link->latest_result(), "use a mutex");
  // With the 500 ms already passed, this takes the clock to 2.5 s, beyond the 2 s hang.
  f.clock->advance(2s);  // lets the hung read end
}

TEST_F(ProblemSolve, FailedSolvesTypeNothingAndEmitNoOutput) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error_start;
    // An empty string is found in any text, so rows that leave this empty check only the start of
    // the error.
    std::string error_part;
  };
  // Complete apart from model_used, so that key alone can be the reason for the failure.
  support::json::Object without_model{{"run_id", "r"},
                                      {"output", "use a mutex"},
                                      {"prompt_version", "p"},
                                      {"latency_ms", support::json::Object{{"prompt", 1}, {"model", 1}, {"total", 2}}},
                                      {"context_mode", "generic"}};
  // A 200 status is not enough: a missing key, a wrong type and a repeated key each fail the
  // parse, where an unknown extra key does not. Other statuses put the status line and the reply's
  // text into the error.
  const Case cases[] = {
      {"200 without model_used", 200, Value(without_model).dump(),
       "problem solve response parse failed: ", "model_used"},
      {"latency_ms not an object", 200,
       R"({"run_id":"r","output":"x","model_used":"m","prompt_version":"p","latency_ms":5,"context_mode":"g"})",
       "problem solve response parse failed: ", ""},
      {"a key given twice", 200,
       R"({"run_id":"r","run_id":"s","output":"x","model_used":"m","prompt_version":"p",)"
       R"("latency_ms":{"prompt":1,"model":1,"total":2},"context_mode":"g"})",
       "problem solve response parse failed: ", ""},
      {"502", 502, "upstream down", "problem/solve error 502 Bad Gateway: ", "upstream down"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    auto solved = solve_developer_problem(ProblemSolveInput{"t", std::nullopt, std::nullopt, std::nullopt, kTargetPid},
                                          backend, f.app);
    ASSERT_FALSE(solved.has_value()) << c.name;
    EXPECT_TRUE(solved.error().starts_with(c.error_start)) << c.name << ": " << solved.error();
    EXPECT_NE(solved.error().find(c.error_part), std::string::npos) << c.name << ": " << solved.error();
  }
  // Checked once after the loop, so it covers every row: no failed solve may have typed, shown or
  // stored anything.
  EXPECT_EQ(typed_text(), "");
  EXPECT_TRUE(events_named("voice-output").empty());
  EXPECT_EQ(link->latest_result(), std::nullopt);

  // The project name may be absent; without a backend nothing is sent or shown.
  answer(200, solve_body("fine"));
  EXPECT_TRUE(solve_developer_problem(ProblemSolveInput{"t", {}, {}, {}, {}}, backend, f.app).has_value());
  // Counted after the successful solve above, which has already added calls of its own.
  const std::size_t statuses = link->calls().size();
  // Empties the optional endpoint inside the lock, which is how a backend that has not started
  // looks to the solve.
  backend->endpoint.lock()->reset();
  auto unstarted = solve_developer_problem(ProblemSolveInput{"t", {}, {}, {}, {}}, backend, f.app);
  ASSERT_FALSE(unstarted.has_value());
  EXPECT_EQ(unstarted.error(), "backend not started");
  EXPECT_EQ(link->calls().size(), statuses) << "no voice-status before a request that is never sent";
}

TEST_F(ProblemSolve, AChoiceWithinFiveMinutesSolvesWithTheChosenProject) {
  answer(200, solve_body("use a mutex"));
  const std::uint64_t parked_at = now_ms();
  park(parked_at);
  // 299 s is just inside the limit of 300 s.
  f.clock->advance(299s);
  auto chosen = developer_problem_choose_project(f.app, backend, "proj-b");
  // An error here means the choice was refused. Otherwise the solve runs in the background, and
  // the join below waits for it to end.
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  ASSERT_TRUE(chosen->join().has_value());
  // Taking the choice removes the report, so it cannot be solved twice.
  EXPECT_FALSE(pending->problem.lock()->has_value());
  auto requests = solve_requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = Value::parse(requests[0].body);
  ASSERT_TRUE(body.has_value());
  // The project comes from the chosen candidate, while the screen text and run id come from the
  // parked report.
  EXPECT_EQ((*body)["project_id"].as_string(), "proj-b");
  EXPECT_EQ((*body)["project_context"].as_string(), "ctx b");
  EXPECT_EQ((*body)["screen_context"].as_string(), "field text");
  EXPECT_EQ((*body)["client_run_id"].as_string(), "run-9");
  // The parked report carries kTargetPid, which still has the focus, so the text is typed at once.
  EXPECT_EQ(typed_text(), "use a mutex");

  // Past five minutes: expired, and the report is gone for the next choice too.
  park(now_ms());
  f.clock->advance(301s);
  auto late = developer_problem_choose_project(f.app, backend, "proj-b");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "pending problem command expired — please record again");
  // A different error from the one above: the expired report was dropped by the first attempt, so
  // the second finds none.
  auto again = developer_problem_choose_project(f.app, backend, "proj-b");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "no pending problem command");
}

// Five minutes are 300,000 ms. An age of exactly that is accepted and 300,001 is not. A report
// stamped 60 s ahead of the clock counts as new; plain unsigned subtraction would wrap to a huge
// age and refuse it.
TEST_F(ProblemSolve, TheAgeLimitIsInclusiveAndAClockBehindCountsAsNoAge) {
  struct Case {
    const char* name;
    std::int64_t created_offset_ms;  // created_ms minus now
    bool accepted;
  };
  const Case cases[] = {
      {"exactly five minutes", -300'000, true},
      {"one millisecond more", -300'001, false},
      {"parked in the future", 60'000, true},
  };
  for (const Case& c : cases) {
    // Blank output, so an accepted row types nothing; only acceptance matters here.
    answer(200, solve_body("  "));
    // The sum is done in signed numbers because the offset can be negative, then turned back to
    // the unsigned type of created_ms.
    park(static_cast<std::uint64_t>(static_cast<std::int64_t>(now_ms()) + c.created_offset_ms));
    auto chosen = developer_problem_choose_project(f.app, backend, "Proj-A");
    EXPECT_EQ(chosen.has_value(), c.accepted) << c.name;
    // Lets the background solve finish before the next row changes the scripted reply and the
    // parked report.
    if (chosen) (void)chosen->join();
  }
}

TEST_F(ProblemSolve, AnIdDifferingInCaseIsNoCandidateAndConsumesTheReport) {
  park(now_ms());
  // The parked id is "Proj-A". The report is taken out before the id is checked, so a wrong id
  // uses it up and even the right spelling fails afterwards.
  auto chosen = developer_problem_choose_project(f.app, backend, "proj-a");
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error(), "project is not a pending candidate");
  EXPECT_FALSE(pending->problem.lock()->has_value());
  EXPECT_EQ(developer_problem_choose_project(f.app, backend, "Proj-A").error(), "no pending problem command");
  // A refused choice never reaches the backend.
  EXPECT_TRUE(solve_requests().empty());
}

TEST_F(ProblemSolve, AChosenSolveThatFailsShowsThePipelineError) {
  answer(502, "upstream down");
  park(now_ms());
  auto chosen = developer_problem_choose_project(f.app, backend, "Proj-A");
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  // The join succeeds although the solve failed: the task itself ended normally, and the failure
  // is reported through the link instead.
  ASSERT_TRUE(chosen->join().has_value());
  EXPECT_EQ(link->calls().back(), "pipeline_error problem/solve error 502 Bad Gateway: upstream down");
  EXPECT_TRUE(events_named("voice-output").empty());
}

TEST_F(ProblemSolve, DismissAlwaysTellsThePages) {
  // The second round has nothing parked, yet it must send the same event, so two are expected in
  // all.
  for (bool parked : {true, false}) {
    if (parked) park(now_ms());
    developer_problem_dismiss(f.app);
    EXPECT_FALSE(pending->problem.lock()->has_value());
  }
  auto outputs = events_named("voice-output");
  ASSERT_EQ(outputs.size(), 2u);
  for (const auto& event : outputs) {
    // No run_id is included, even when the dismissed report had one.
    EXPECT_EQ(event.payload.dump(), R"({"message":"Problem command cancelled","status":"manual_paste"})");
  }
}

// Walks one shared app through idle, recording and processing. Begin acts only when idle and end
// only when recording; in the other phases both return success and do nothing.
TEST_F(ProblemSolve, BeginAndEndFollowTheModeAndThePhase) {
  auto shared = std::make_shared<shell::SharedApp>();
  // The recording link starts no real take, so this hook sets the phase that a started one would.
  // Without it the second begin below would still find the app idle.
  link->on_begin = [](shell::SharedApp& app) { app.record.lock()->phase = shell::AppPhase::recording; };

  // Mode off (no settings file): refused, nothing armed or started.
  auto off = developer_problem_begin(f.app, shared);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error(), "Developer Problem Command is disabled in Settings → Developer");
  EXPECT_TRUE(link->calls().empty());
  // Ending while idle is a success, not an error, even with the mode off.
  EXPECT_TRUE(developer_problem_end(f.app, shared, backend).has_value());
  EXPECT_TRUE(link->calls().empty()) << "idle: nothing to stop";

  DeveloperSettings on;
  on.enabled = true;
  // Written to the folder the environment points to, which is where begin finds the mode switched
  // on.
  ASSERT_TRUE(developer_save_settings(*folders, on, 1).has_value());
  ASSERT_TRUE(developer_problem_begin(f.app, shared).has_value());
  // Arming comes before the start, so the take is already marked as a developer problem when it
  // begins.
  EXPECT_THAT(link->calls(), ::testing::ElementsAre("arm developer_problem", "begin"));
  // Recording: a second begin does nothing; end stops the take.
  ASSERT_TRUE(developer_problem_begin(f.app, shared).has_value());
  ASSERT_TRUE(developer_problem_end(f.app, shared, backend).has_value());
  EXPECT_THAT(link->calls(), ::testing::ElementsAre("arm developer_problem", "begin", "finish"));
  // Set by hand, because "finish" on the recording link leaves the phase as it was.
  shared->record.lock()->phase = shell::AppPhase::processing;
  ASSERT_TRUE(developer_problem_begin(f.app, shared).has_value());
  ASSERT_TRUE(developer_problem_end(f.app, shared, backend).has_value());
  // Still the three calls from before: arm, begin and finish.
  EXPECT_EQ(link->calls().size(), 3u) << "processing: neither starts nor stops";
}

}  // namespace
}  // namespace hesk::assistant
