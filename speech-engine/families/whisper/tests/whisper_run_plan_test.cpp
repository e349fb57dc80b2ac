// The plan a whisper call decodes by: its settings for the main requests and extension records,
// and its refusals, with and without their messages.

#include "speech-engine/families/whisper/whisper_run_plan.h"
#include "speech-engine/families/whisper/tests/whisper_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace whisper_test {
namespace {

using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;
namespace w = transcribe::whisper;

// 5120 samples, 160 for each of the 32 frames below. SetUp writes both sizes into the model file,
// and the tests expect them back unchanged in plan.window.
constexpr std::int32_t kPlanWindowSamples = 32 * 160;
constexpr std::int32_t kPlanWindowFrames = 32;

// Each test gets its own file and loaded model, so a capability switched off in one test cannot
// reach another. Members are destroyed in reverse order: the model goes first, then the weights,
// then the folder that holds the file.
class WhisperRunPlan : public ::testing::Test {
 protected:
  // Writes a tiny model to disk and loads it through the normal loader, so the plans are made from
  // metadata that went through the file. A failed assertion here keeps the test body from running
  // without a model.
  void SetUp() override {
    weights_ = test_whisper::make_tiny_whisper(test_whisper::Geometry{});
    test_whisper::GgufKeys keys = test_whisper::whisper_gguf_keys(weights_);
    keys.set("stt.frontend.n_samples", static_cast<std::uint32_t>(kPlanWindowSamples))
        .set("stt.frontend.nb_max_frames", static_cast<std::uint32_t>(kPlanWindowFrames))
        .set("tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(weights_.eot_id))
        // "<|de|>" stands in for the previous-text token, which the tiny vocabulary lacks.
        .set("stt.whisper.prev_sot_token_id", static_cast<std::uint32_t>(weights_.sot_id + 2));
    const std::string path = dir_.file("tiny.gguf");
    ASSERT_TRUE(test_whisper::write_gguf(path, keys, weights_.tensors));
    transcribe_status status = -1;
    loaded_ = load_model(path, status);
    ASSERT_EQ(status, TRANSCRIBE_OK);
  }

  // The reference is mutable on purpose: two tests switch capabilities.lang_detect through it to
  // reach the English-only branch.
  w::WhisperModel& model() { return as_whisper(loaded_.get()); }

  // The init call comes first so that the fields not set here keep the library's defaults. A null
  // language means that the call names none.
  static transcribe_run_params params(std::int32_t timestamps, std::int32_t task, const char* language) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.task = task;
    p.language = language;
    return p;
  }

  static transcribe_whisper_run_ext default_ext() {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    return ext;
  }

  TempDir dir_;
  test_whisper::TinyWhisper weights_;
  ModelPtr loaded_;
};

// Every case starts from the default extension, applies its own change and checks the whole plan,
// so a setting that leaks into another one shows up. The two parts of the decoder prefix, previous
// text and task tokens, are checked separately.
TEST_F(WhisperRunPlan, SettlesTheSettingsOfTheMainRequests) {
  const std::int32_t de = model().tokenizer_.token_to_id("<|de|>");
  // The same id as de, because SetUp registers sot_id + 2 as the previous-text token. In the
  // prompt case it therefore appears twice with different roles: first before the prompt ids, then
  // as the language after the start token.
  const std::int32_t sop = weights_.sot_id + 2;
  // The extension takes a pointer to this array, so it has to outlive the loop that makes the
  // plans.
  const std::int32_t prompt_ids[] = {3, 4, 5};
  struct Case {
    const char* name;
    transcribe_run_params params;
    // Null keeps the default extension.
    std::function<void(transcribe_whisper_run_ext&)> change;
    bool want_ts;
    std::int32_t task_token;
    // -1 when the call names no language, which leaves it open in the plan.
    std::int32_t language_token;
    // The default of 223 is kept even though the tiny context has only 16 positions; asking for 0
    // selects half the context less one, 16 / 2 - 1 = 7.
    std::int32_t max_prompt;
    // Number of temperatures to try. An increment of 0 leaves just the first one, 0.0.
    std::size_t schedule_size;
    // Latest first timestamp as a count of 0.02-second steps: 0.5 seconds gives 25. A negative
    // limit turns it off and gives -1.
    std::int32_t max_initial_index;
    std::vector<std::int32_t> prompt_part;
    std::vector<std::int32_t> task_tokens;  // the prefix after the previous text, language "de"
  };
  const Case cases[] = {
      {"defaults",
       params(TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TASK_TRANSCRIBE, nullptr),
       nullptr,
       false,
       weights_.transcribe_id,
       -1,
       223,
       6,
       50,
       {},
       {weights_.sot_id, de, weights_.transcribe_id, weights_.no_timestamps_id}},
      {"timestamps asked for by default",
       params(TRANSCRIBE_TIMESTAMPS_DEFAULT, TRANSCRIBE_TASK_TRANSCRIBE, nullptr),
       nullptr,
       true,
       weights_.transcribe_id,
       -1,
       223,
       6,
       50,
       {},
       {weights_.sot_id, de, weights_.transcribe_id}},
      {"segment timestamps, translation into German",
       params(TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_TASK_TRANSLATE, "de"),
       nullptr,
       true,
       weights_.translate_id,
       de,
       223,
       6,
       50,
       {},
       {weights_.sot_id, de, weights_.translate_id}},
      {"one temperature, no first-timestamp limit, half the context for prompts",
       params(TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TASK_TRANSCRIBE, "en"),
       [](transcribe_whisper_run_ext& ext) {
         // Each of these values selects a special form: a schedule with a single entry, no limit
         // on the first timestamp, and a prompt budget worked out from the context.
         ext.temperature_increment = 0.0f;
         ext.max_initial_timestamp = -1.0f;
         ext.max_prompt_tokens = 0;
       },
       false,
       weights_.transcribe_id,
       model().tokenizer_.token_to_id("<|en|>"),
       16 / 2 - 1,
       1,
       -1,
       {},
       {weights_.sot_id, de, weights_.transcribe_id, weights_.no_timestamps_id}},
      {"token prompt cut to its last two ids",
       params(TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TASK_TRANSCRIBE, nullptr),
       [&](transcribe_whisper_run_ext& ext) {
         // Of the ids 3, 4, 5 a budget of 2 keeps the last two, those nearest to the audio being
         // decoded. The previous-text token is not counted in the budget, so the prompt part is
         // three tokens long.
         ext.prompt_tokens = prompt_ids;
         ext.n_prompt_tokens = 3;
         ext.max_prompt_tokens = 2;
         ext.max_initial_timestamp = 0.5f;
       },
       false,
       weights_.transcribe_id,
       -1,
       2,
       6,
       25,
       {sop, 4, 5},
       {weights_.sot_id, de, weights_.transcribe_id, weights_.no_timestamps_id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each case, so that changes do not add up from one case to the next.
    transcribe_whisper_run_ext ext = default_ext();
    if (c.change) c.change(ext);
    w::RunPlan plan;
    // Fatal, because the checks below would otherwise read a plan that was never completed.
    ASSERT_EQ(w::make_run_plan(model(), c.params, ext, true, plan), TRANSCRIBE_OK);
    EXPECT_EQ(plan.window.window_samples, kPlanWindowSamples);
    EXPECT_EQ(plan.window.window_frames, kPlanWindowFrames);
    EXPECT_EQ(plan.window.n_mels, weights_.geometry.n_mels);
    EXPECT_EQ(plan.window.n_text_ctx, weights_.geometry.n_text_ctx);
    EXPECT_EQ(plan.want_ts, c.want_ts);
    // A default request is reported as segment timestamps, the same as an explicit one.
    EXPECT_EQ(w::timestamp_kind(plan), c.want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(plan.task.multilingual);
    EXPECT_EQ(plan.task.task_token, c.task_token);
    EXPECT_EQ(plan.task.language_token, c.language_token);
    EXPECT_EQ(plan.max_prompt, c.max_prompt);
    EXPECT_EQ(plan.schedule.size(), c.schedule_size);
    EXPECT_EQ(plan.schedule.front(), 0.0f);
    EXPECT_EQ(plan.max_initial_index, c.max_initial_index);
    EXPECT_EQ(plan.classes.eot, weights_.eot_id);
    EXPECT_EQ(w::prompt_part(plan), c.prompt_part);
    std::vector<std::int32_t> task_tokens;
    // The language comes from the argument and not from plan.task.language_token, which may still
    // be -1. That is why the case that asks for "en" also expects de here. The no-timestamps token
    // ends the list only when want_ts is false.
    w::append_task_tokens(plan, model().hparams, de, task_tokens);
    EXPECT_EQ(task_tokens, c.task_tokens);
  }
}

// Zero sizes count as absent. The fallback is 30 seconds at 16 kHz: 480000 samples, or 3000 frames
// of 160 samples. The mel and context sizes have no fallback and are copied from the
// hyperparameters.
TEST(WhisperWindowSizes, ModelsWithoutFrontEndSizesTakeThirtySecondWindows) {
  transcribe::whisper::WhisperHParams h;
  h.enc_num_mel_bins = 80;
  h.dec_max_target_positions = 448;
  h.fe_n_samples = 0;
  h.fe_nb_max_frames = 0;
  const w::WindowSizes defaults = w::window_sizes(h);
  EXPECT_EQ(defaults.window_samples, 480000);
  EXPECT_EQ(defaults.window_frames, 3000);
  EXPECT_EQ(defaults.n_mels, 80);
  EXPECT_EQ(defaults.n_text_ctx, 448);
  h.fe_n_samples = 5120;
  h.fe_nb_max_frames = 32;
  const w::WindowSizes given = w::window_sizes(h);
  EXPECT_EQ(given.window_samples, 5120);
  EXPECT_EQ(given.window_frames, 32);
}

// Each refusal is made twice, with and without error logging. The status must be the same both
// times, since callers that ask quietly still act on it.
TEST_F(WhisperRunPlan, RefusesWhatTheRunCannotDoAndSaysWhyOnlyWhenAsked) {
  // Conditioning on previous tokens is left at its default, off, and that is what makes this
  // prompt mode invalid.
  transcribe_whisper_run_ext all_segments = default_ext();
  all_segments.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
  transcribe_whisper_run_ext control_token = default_ext();
  // The text spells out a control token. The refusal names both the token and its id in the tiny
  // vocabulary, 28, so changing that vocabulary means changing the expected message.
  control_token.initial_prompt = "say <|en|> now";
  struct Case {
    const char* name;
    transcribe_run_params params;
    transcribe_whisper_run_ext ext;
    bool english_only;
    transcribe_status expected;
    const char* message;  // null: refused without one
  };
  const Case cases[] = {
      {"word timestamps", params(TRANSCRIBE_TIMESTAMPS_WORD, 0, nullptr), default_ext(), false,
       TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
      // The request half is judged before the extension.
      {"word timestamps and a bad extension", params(TRANSCRIBE_TIMESTAMPS_WORD, 0, nullptr), all_segments, false,
       TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
      {"language outside the table", params(0, 0, "fr"), default_ext(), false, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "whisper run: language 'fr' not in model's language table — cannot build decoder prompt"},
      {"translation on an English-only model", params(0, TRANSCRIBE_TASK_TRANSLATE, nullptr), default_ext(), true,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "whisper run: this model does not support translate (non-multilingual variant)"},
      {"German on an English-only model", params(0, 0, "de"), default_ext(), true, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "whisper run: language 'de' is not supported by this non-multilingual model (only 'en')"},
      {"all-segments prompt without conditioning", params(0, 0, nullptr), all_segments, false,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true"},
      {"control token in the prompt text", params(0, 0, nullptr), control_token, false, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "whisper run: initial_prompt contains disallowed special token \"<|en|>\" (id 28)"},
  };
  for (const Case& c : cases) {
    // The tiny model always detects languages; the English-only form is reached by turning that off.
    model().capabilities.lang_detect = !c.english_only;
    for (const bool log_errors : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (log_errors ? ", with messages" : ", quietly"));
      // A new capture for each pass, so that messages logged in the first pass cannot be counted
      // against the quiet one.
      LogCapture log;
      w::RunPlan plan;
      EXPECT_EQ(w::make_run_plan(model(), c.params, c.ext, log_errors, plan), c.expected);
      // The else branch covers two situations: the quiet pass of every case, and both passes of
      // the word-timestamp cases, which are refused without a message even when logging is on.
      if (log_errors && c.message != nullptr) {
        EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR, c.message)) << log.joined();
      } else {
        EXPECT_TRUE(log.lines().empty()) << log.joined();
      }
    }
  }
  model().capabilities.lang_detect = true;
}

// English may be named on an English-only model, but it adds nothing to the prefix: only the start
// and no-timestamps tokens remain, and the -1 passed as language does not appear among them.
TEST_F(WhisperRunPlan, EnglishOnlyModelTakesEnglishWithoutTaskOrLanguageTokens) {
  model().capabilities.lang_detect = false;
  w::RunPlan plan;
  ASSERT_EQ(w::make_run_plan(model(), params(0, 0, "en"), default_ext(), true, plan), TRANSCRIBE_OK);
  EXPECT_FALSE(plan.task.multilingual);
  EXPECT_EQ(plan.task.task_token, -1);
  EXPECT_EQ(plan.task.language_token, -1);
  std::vector<std::int32_t> task_tokens;
  w::append_task_tokens(plan, model().hparams, -1, task_tokens);
  EXPECT_EQ(task_tokens, (std::vector<std::int32_t>{weights_.sot_id, weights_.no_timestamps_id}));
  model().capabilities.lang_detect = true;
}

}  // namespace
}  // namespace whisper_test
