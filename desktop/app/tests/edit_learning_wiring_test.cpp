// The program's edit learning behind the dictation pipeline: after a dictation's text is typed,
// the watcher follows the focused field and ends with a telemetry patch or a classification.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "desktop/app/dictation_wiring.h"
#include "desktop/app/platform_layers.h"
#include "desktop/shell/state/edit_watcher_state.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/vocabulary/classification.h"
#include "desktop/vocabulary/edit_matching.h"
#include "desktop/vocabulary/testing/recording_edit_classification.h"
#include "paster/paster.h"
#include "support/time/manual_clock.h"
#include "testing/atspi/atspi_session.h"
#include "testing/dictation_harness/dictation_harness.h"
#include "testing/system_parts/skip.h"

namespace hesk::app {
namespace {

using namespace std::chrono_literals;
using dictation::testing::DictationHarness;
using dictation::testing::HarnessOptions;

constexpr auto kRealBound = 30s;  // a failure guard, never reached when the watch ends

// The harness's field and foreground process read on the watcher's own thread, so moving the
// clock never races a read in flight. Notes the watcher's last read, taken once it has decided.
class DirectReads final : public vocabulary::EditWatchReads {
 public:
  DirectReads(DictationHarness& h, std::atomic<bool>& decided) : h_(h), decided_(decided) {}
  vocabulary::ForegroundRead foreground_pid(std::string_view label) override {
    if (label == "focused_pid final") decided_ = true;
    return vocabulary::ForegroundRead{true, h_.accessibility->foreground_process_id()};
  }
  std::optional<std::string> focused_value(bool, std::optional<std::uint32_t>, std::string_view) override {
    return h_.field->value();
  }

 private:
  DictationHarness& h_;
  std::atomic<bool>& decided_;
};

class EditLearningWiring : public ::testing::Test {
 protected:
  // The harness makes the edit learning before a test's SetUp runs; the choice of
  // classification is read when an edit arrives.
  class ChosenClassification final : public vocabulary::EditClassification {
   public:
    explicit ChosenClassification(EditLearningWiring& test) : test_(test) {}
    void classify_edit(const shell::AppHandle& app, vocabulary::MeaningfulEdit edit) override {
      if (test_.backend_classification) return test_.backend_classification->classify_edit(app, std::move(edit));
      test_.classification->classify_edit(app, std::move(edit));
    }

   private:
    EditLearningWiring& test_;
  };

  static constexpr const char* kPolished = "Meet at noon.";

  EditLearningWiring() : h(options()) {}

  HarnessOptions options() {
    HarnessOptions out;
    out.edit_learning = [this](DictationHarness& harness) {
      return program_edit_learning(
          harness.uia, harness.accessibility, harness.clock,
          [&harness, this](const shell::AppHandle&) { return std::make_shared<DirectReads>(harness, decided); },
          std::make_shared<ChosenClassification>(*this));
    };
    return out;
  }

  // One dictation whose typing leaves "Notes: " followed by the polished text in the field.
  void dictate(const std::string& polished = kPolished) {
    ASSERT_TRUE(h.fake_backend->ok());
    h.states->manage(watchers);
    const std::string events = "event: done\ndata: {\"recording_id\":\"rec-9\",\"polished\":\"" + polished + "\"}\n\n";
    h.fake_backend->script_answer("POST /v1/voice/polish", 200, events, "text/event-stream");
    h.field->set_value("Notes: ");
    h.input->on_batch(
        [this, polished](std::span<const platform::KeyEvent>) { h.field->set_value("Notes: " + polished); });
    h.press();
    h.clock->advance(1s);
    h.play_tone(1000ms);
    h.release();
    h.settle();
    ASSERT_EQ(h.typed_text(), polished);
  }

  // Moves the clock until the watcher has decided, then waits (clock still) for it to end. It
  // sends its result before it ends, and time moving on meanwhile would run out that request's
  // deadline.
  void watch_to_the_end() {
    const auto give_up = std::chrono::steady_clock::now() + kRealBound;
    while (watchers->watcher.lock()->has_value()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the watcher never ended";
      if (!decided) h.clock->advance(50ms);
      std::this_thread::yield();
    }
  }
  std::vector<std::string> edit_patches(const std::string& run_id) {
    std::vector<std::string> out;
    const auto give_up = std::chrono::steady_clock::now() + kRealBound;
    while (out.empty() && std::chrono::steady_clock::now() < give_up) {
      for (const auto& request :
           dictation::testing::requests_to(*h.fake_backend, "PATCH", "/v1/telemetry/runs/" + run_id)) {
        if (request.body.find("edit_bucket") != std::string::npos) out.push_back(request.body);
      }
      std::this_thread::yield();
    }
    return out;
  }
  std::string run_id() {
    auto polish = dictation::testing::requests_to(*h.fake_backend, "POST", "/v1/voice/polish");
    EXPECT_EQ(polish.size(), 1u);
    const auto* part = polish.empty() ? nullptr : dictation::testing::part_named(polish[0], "client_run_id");
    return part ? part->content : std::string();
  }

  std::shared_ptr<vocabulary::testing::RecordingEditClassification> classification =
      std::make_shared<vocabulary::testing::RecordingEditClassification>();
  // Set by a test's SetUp: the backend's classification in place of the recording one.
  std::shared_ptr<vocabulary::EditClassification> backend_classification;
  std::shared_ptr<shell::EditWatcherState> watchers = std::make_shared<shell::EditWatcherState>();
  std::atomic<bool> decided{false};
  DictationHarness h;
};

TEST_F(EditLearningWiring, AnUntouchedFieldSendsTheNoEditPatch) {
  dictate();
  ASSERT_TRUE(watchers->watcher.lock()->has_value()) << "the dictation started a watch";
  watch_to_the_end();
  EXPECT_EQ(edit_patches(run_id()),
            std::vector<std::string>{
                R"({"edit_detected":false,"edit_bucket":"none","accepted_as_is":true,"finalize":true})"});
  EXPECT_TRUE(classification->edits().empty());
}

TEST_F(EditLearningWiring, ACorrectionReachesClassificationWithItsKeptText) {
  dictate();
  h.clock->advance(2s);
  h.field->set_value("Notes: Meet at 1pm.");
  watch_to_the_end();
  const auto edits = classification->edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].kept_text, "Meet at 1pm.");
  EXPECT_EQ(edits[0].watch.output, kPolished);
  EXPECT_EQ(edits[0].watch.context.before_text, "Notes: ");
  EXPECT_EQ(edits[0].endpoint.base_url, h.fake_backend->base_url());
  EXPECT_EQ(edits[0].watch.run_id, run_id());
}

// The whole road of a learned correction: the backend's verdict, the learning events and the
// retraining it started, followed to its end.
class LearnedCorrection : public EditLearningWiring {
 protected:
  LearnedCorrection() = default;
  void SetUp() override { backend_classification = std::make_shared<vocabulary::BackendEditClassification>(); }
};

TEST_F(LearnedCorrection, ACorrectedNameIsLearnedAndRetrained) {
  ASSERT_TRUE(h.fake_backend->ok());
  h.fake_backend->script_answer(
      "POST /v1/classify-edit", 200,
      R"({"class":"stt_error","reason":"name","learned":true,"notify":true,"promoted_terms":["Ann"],)"
      R"("promoted_count":1,"pending_id":"p1"})");
  h.fake_backend->script_answers(
      "GET /v1/retrain-status",
      {{200, R"({"scheduled":false,"running":false,"started_at":0,"finished_at":100,"duration_ms":0,"success":true})"},
       {200, R"({"scheduled":false,"running":true,"started_at":150,"finished_at":100,"duration_ms":0,"success":true})"},
       {200, R"({"scheduled":false,"running":false,"started_at":150,"finished_at":200,"duration_ms":1500,)"
             R"("success":true})"}});
  // Requests keep to real time here, so that moving the clock for the poll's one-second waits
  // never runs out the time-out of a read in flight.
  h.states->try_state<shell::ShellEnvironment>()->http.clock = support::real_clock();
  dictate("Meet Ana today.");
  h.clock->advance(2s);
  h.field->set_value("Notes: Meet Ann today.");
  // The clock moves the watch until it has decided, then stands while the classification is in
  // flight (it is bounded on this clock too): moving on until the backend has the request would
  // run out that bound first on a slow machine.
  watch_to_the_end();
  const auto give_up = std::chrono::steady_clock::now() + kRealBound;
  while (dictation::testing::requests_to(*h.fake_backend, "POST", "/v1/classify-edit").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the edit was never classified";
    std::this_thread::yield();
  }
  ASSERT_TRUE(h.wait_for_events("pending-edits-changed", 1, kRealBound));
  // Each poll waits one second on the clock after its read.
  while (h.events_named("retrain-status").size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the retraining was never reported done";
    if (h.clock->wait_for_waiters(1, 100ms)) h.clock->advance(1s);
  }
  std::vector<std::string> learning;
  for (const auto& event : h.events()) {
    if (event.name.starts_with("vocab") || event.name == "pending-edits-changed" || event.name == "retrain-status") {
      learning.push_back(event.name + " " + event.payload.dump());
    }
  }
  EXPECT_EQ(learning, (std::vector<std::string>{
                          R"(vocab-toast {"kind":"added","term":"Ann","source":"auto"})",
                          R"(vocab-learned {"term":"Ann","message":"Will recognise \"Ann\" next time"})",
                          "pending-edits-changed null",
                          R"(retrain-status {"phase":"started"})",
                          R"(retrain-status {"phase":"done","duration_s":1.5,"success":true})",
                      }));
  const auto classify = dictation::testing::requests_to(*h.fake_backend, "POST", "/v1/classify-edit");
  ASSERT_EQ(classify.size(), 1u);
  const auto body = support::json::Value::parse(classify[0].body).value();
  EXPECT_EQ(body["ai_output"], support::json::Value("Meet Ana today."));
  EXPECT_EQ(body["user_kept"], support::json::Value("Meet Ann today."));
  EXPECT_EQ(body["prior_text"], support::json::Value("Notes: "));
  EXPECT_EQ(body["client_run_id"], support::json::Value(run_id()));
}

// The program's own reader of the focused field, counting the reads that have answered.
class CountedReads final : public paster::FocusedValueReader {
 public:
  explicit CountedReads(std::shared_ptr<paster::FocusedValueReader> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> uia_read_focused(bool fast, std::optional<std::uint32_t> expected_pid,
                                              std::chrono::milliseconds limit) override {
    auto value = inner_->uia_read_focused(fast, expected_pid, limit);
    ++answered;
    return value;
  }
  std::atomic<int> answered{0};

 private:
  std::shared_ptr<paster::FocusedValueReader> inner_;
};

// On a real display and accessibility bus, typing returns before the target application has
// handled the keys. The GTK field application holds the keys past the first few characters
// until the test lets them through, so the field surely shows only the start of the text when
// the program first reads it; the baseline is the field once all of it has arrived.
TEST(EditLearningOnADesktop, TheBaselineIsTheFieldOnceTheTypedTextHasArrived) {
  if (auto reason = test_atspi::AtspiSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  // The process's one desktop, so the case can be repeated in one process.
  auto desktop = test_atspi::AtspiSession::shared();
  ASSERT_TRUE(desktop) << desktop.error();
  auto clock = std::make_shared<support::ManualClock>();
  PlatformProbe unused_parts;
  unused_parts.audio_error = "not used here";
  unused_parts.credentials_error = "not used here";
  PlatformLayers layers = connect_platform_layers(support::Env::process(), clock, unused_parts);
  const auto pid = static_cast<std::uint32_t>((*desktop)->app_pid());
  ASSERT_EQ(layers.accessibility->foreground_process_id(), pid) << "the accessibility service is connected";

  const std::string before = "Notes:";
  const std::string output = "Meet at noon and bring the slides.";
  for (const std::string& line :
       {"set entry " + before, std::string("focus entry"), std::string("caret entry 6"), std::string("hold 5")}) {
    auto done = (*desktop)->command(line);
    ASSERT_TRUE(done) << done.error();
  }
  paster::Paster paster(*layers.input, *layers.clipboard, clock, *layers.uia_worker);
  auto typed = paster.insert_text_prefer_direct(output);
  ASSERT_TRUE(typed) << typed.error();
  ASSERT_FALSE(typed->used_clipboard);
  auto holding = (*desktop)->command("held");
  ASSERT_TRUE(holding) << holding.error();

  const std::size_t idle_waiters = clock->waiter_count();
  auto reads = std::make_shared<CountedReads>(layers.uia_worker);
  auto learning = program_edit_learning(reads, layers.accessibility, clock);
  auto located = std::async(std::launch::async, [&] { return learning->locate_previous_output(pid, before, output); });
  // Should the test stop early, the watch's limit runs out, so that it ends and can be joined.
  struct RunOut {
    support::ManualClock& clock;
    ~RunOut() { clock.advance(vocabulary::kBaselineSettleLimit); }
  } run_out{*clock};
  // Once the first read has answered and the watch waits on the clock, the rest of the typing
  // reaches the field, and then the clock moves on to the next read.
  const auto give_up = std::chrono::steady_clock::now() + test_atspi::AtspiSession::kGuard;
  while (located.wait_for(0s) != std::future_status::ready &&
         (reads->answered.load() == 0 || clock->waiter_count() <= idle_waiters)) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the first read never answered";
    std::this_thread::yield();
  }
  auto released = (*desktop)->command("release");
  ASSERT_TRUE(released) << released.error();
  clock->advance(vocabulary::kBaselineRereadStep);
  ASSERT_EQ(located.wait_until(give_up), std::future_status::ready) << "the baseline was never taken";

  const dictation::EditWatchContext context = located.get();
  EXPECT_EQ(context.post_paste_value, before + output);
  EXPECT_EQ(reads->answered.load(), 2) << "one read while the typing was arriving, one after";
  const auto span = vocabulary::find_output_span(context.prior_text, context.post_paste_value, output);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->text, output);
}

}  // namespace
}  // namespace hesk::app
