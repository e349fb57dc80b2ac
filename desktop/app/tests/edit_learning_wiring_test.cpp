// The program's edit learning behind the dictation pipeline: after a dictation's text is typed,
// the watcher follows the focused field and ends with a telemetry patch or a classification.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/app/dictation_wiring.h"
#include "desktop/shell/edit_watcher_state.h"
#include "desktop/vocabulary/testing/recording_edit_classification.h"
#include "testing/dictation_harness/dictation_harness.h"

namespace hesk::app {
namespace {

using namespace std::chrono_literals;
using dictation::testing::DictationHarness;
using dictation::testing::HarnessOptions;

constexpr auto kRealBound = 30s;  // a failure guard, never reached when the watch ends

// The harness's field and foreground process read on the watcher's own thread, so moving the
// clock never races a read in flight.
class DirectReads final : public vocabulary::EditWatchReads {
 public:
  explicit DirectReads(DictationHarness& h) : h_(h) {}
  std::optional<std::uint32_t> foreground_pid(std::string_view) override {
    return h_.accessibility->foreground_process_id();
  }
  std::optional<std::string> focused_value(bool, std::optional<std::uint32_t>, std::string_view) override {
    return h_.field->value();
  }

 private:
  DictationHarness& h_;
};

class EditLearningWiring : public ::testing::Test {
 protected:
  static constexpr const char* kPolished = "Meet at noon.";
  static constexpr const char* kTyped = "Notes: Meet at noon.";
  static constexpr const char* kPolishEvents =
      "event: done\ndata: {\"recording_id\":\"rec-9\",\"polished\":\"Meet at noon.\"}\n\n";

  EditLearningWiring() : h(options()) {}

  HarnessOptions options() {
    HarnessOptions out;
    out.edit_learning = [this](DictationHarness& harness) {
      return program_edit_learning(
          harness.uia, harness.accessibility,
          [&harness](const shell::AppHandle&) { return std::make_shared<DirectReads>(harness); }, classification);
    };
    return out;
  }

  // One dictation whose typing leaves "Notes: " followed by the polished text in the field.
  void dictate() {
    ASSERT_TRUE(h.fake_backend->ok());
    h.states->manage(watchers);
    h.fake_backend->script_answer("POST /v1/voice/polish", 200, kPolishEvents, "text/event-stream");
    h.field->set_value("Notes: ");
    h.input->on_batch([this](std::span<const platform::KeyEvent>) { h.field->set_value(kTyped); });
    h.press();
    h.clock->advance(1s);
    h.play_tone(1000ms);
    h.release();
    h.settle();
    ASSERT_EQ(h.typed_text(), kPolished);
  }

  // Moves the clock until the watcher has ended, then waits (clock still) for what it sent.
  void watch_to_the_end() {
    const auto give_up = std::chrono::steady_clock::now() + kRealBound;
    while (watchers->watcher.lock()->has_value()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the watcher never ended";
      h.clock->advance(50ms);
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
  std::shared_ptr<shell::EditWatcherState> watchers = std::make_shared<shell::EditWatcherState>();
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

}  // namespace
}  // namespace hesk::app
