// The checks before a family's run, in their order, and what a refused or accepted run does to
// the previous result.
#include "speech-engine/core/run/run_path.h"

#include "speech-engine/core/loader/registry.h"
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/stub/stub_family.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::LogCapture;
using transcribe::testing::make_stub_model;
using transcribe::testing::stub_script;
using transcribe::testing::StubModel;
using transcribe::testing::StubScope;
using transcribe::testing::StubSession;

// A 16-byte extension record with a tag.
struct Ext {
  // The checks read this declared size, so short_ext can claim 15 bytes while the object itself
  // still occupies 8 + 4 + 4 = 16.
  std::uint64_t struct_size;
  char tag[4];
  std::uint32_t pad;
};

// Gives each test a scripted stub model with a session on it, a log capture and default
// parameters. The model knows the languages en, de and fr, translates only from en, and stops at
// segment timestamps. Tests steer the stub's run through stub_script() and read back from it which
// family operations were called.
class RunPath : public ::testing::Test {
 protected:
  RunPath() : model_(make_stub_model()), session_(new StubSession) {
    // The session holds a plain pointer to the model. model_ is declared before session_, so the
    // session is destroyed first and the pointer stays valid for the session's whole life.
    session_->model = model_.get();
    std::vector<std::string> languages{"en", "de", "fr"};
    model_->set_languages(languages);
    std::vector<std::string> targets{"de", "fr"};
    model_->set_target_languages(targets);
    // A pair reads source>target. German to French stays refused although "de" is a listed
    // language and "fr" a listed target.
    std::vector<std::string> pairs{"en>de", "en>fr"};
    model_->set_translation_pairs(pairs);
    model_->capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    model_->capabilities.translate = true;
    transcribe_run_params_init(&params_);
  }

  // A run that succeeds and leaves a result to compare against.
  void run_with_result(const char* text) {
    // The stub's run calls this function to write a result. The 7 in frontend_us is a marker: a
    // refused run must leave it alone, an accepted one must set it back to 0.
    stub_script().fill = [text](transcribe_session& s) {
      s.text = text;
      s.valid = true;
      s.frontend_us = 7;
    };
    // Null parameters stand for the defaults, so this run passes the value checks whatever a test
    // has put in params_.
    ASSERT_EQ(transcribe_run(session_.get(), pcm_, 4, nullptr), TRANSCRIBE_OK);
    // Removed again so that the next run in the test does not write this text a second time.
    stub_script().fill = nullptr;
  }

  // Members are destroyed in reverse order, so the stub scope and the log capture outlive the
  // model and the session.
  StubScope stub_;
  LogCapture log_;
  std::unique_ptr<StubModel> model_;
  std::unique_ptr<StubSession> session_;
  transcribe_run_params params_;
  const float pcm_[4] = {0.1f, 0.2f, 0.3f, 0.4f};
};

// Every case first stores a result, then makes a call that must be refused, and checks the status,
// the old text and the old timing. Cases named "beats" contain two faults at once; the expected
// status belongs to the check that comes first.
TEST_F(RunPath, ChecksRunInOrderAndRefusalsKeepThePreviousResult) {
  // Static, because the case lambdas must capture nothing to convert to the plain function pointer
  // in Case, and such a lambda can still name static objects.
  static Ext good_ext{16, {'S', 'T', 'U', 'B'}, 0};
  static Ext other_ext{16, {'W', 'H', 'R', 'N'}, 0};
  static Ext short_ext{15, {'S', 'T', 'U', 'B'}, 0};
  stub_script().accepted_tags = {ext_tag("STUB")};
  struct Case {
    const char* name;
    // The edit gets the session as well as the parameters, since an open stream and a missing
    // translate capability are not part of the run record.
    void (*edit)(transcribe_run_params&, transcribe_session&);
    int n_samples;
    bool null_pcm;
    transcribe_status expected;
  };
  const Case cases[] = {
      {"no samples", [](transcribe_run_params&, transcribe_session&) {}, 0, false, 1},
      {"negative samples", [](transcribe_run_params&, transcribe_session&) {}, -5, false, 1},
      {"null pcm", [](transcribe_run_params&, transcribe_session&) {}, 4, true, 1},
      // struct_size comes before the stream check and the value checks
      {"short record beats bad task",
       [](transcribe_run_params& p, transcribe_session& s) {
         // One byte less than the 56 that ShortRunRecordUsesDefaultsBeyondItsSize shows to be
         // accepted. The record is refused for its size before its task or the open stream counts.
         p.struct_size = 55;
         p.task = 9;
         s.stream_active = 1;
       },
       4, false, 14},
      {"open stream beats bad extension",
       [](transcribe_run_params& p, transcribe_session& s) {
         // The short extension alone gives 14, as the next case shows. Getting 1 here means that
         // the stream check came first.
         s.stream_active = 1;
         p.ext = &short_ext;
       },
       4, false, 1},
      {"short extension", [](transcribe_run_params& p, transcribe_session&) { p.ext = &short_ext; }, 4, false, 14},
      {"extension not accepted beats bad task",
       [](transcribe_run_params& p, transcribe_session&) {
         p.ext = &other_ext;
         p.task = 9;
       },
       4, false, 1},
      {"accepted extension reaches the granularity check",
       [](transcribe_run_params& p, transcribe_session&) {
         // With the extension accepted, the run gets as far as the timestamps. The value 4 is in
         // range, unlike 5 below, but finer than this model's segments, hence 12 and not 1.
         p.ext = &good_ext;
         p.timestamps = 4;
       },
       4, false, 12},
      {"task 2", [](transcribe_run_params& p, transcribe_session&) { p.task = 2; }, 4, false, 1},
      {"timestamps 5", [](transcribe_run_params& p, transcribe_session&) { p.timestamps = 5; }, 4, false, 1},
      {"pnc 3", [](transcribe_run_params& p, transcribe_session&) { p.pnc = 3; }, 4, false, 1},
      {"itn -1", [](transcribe_run_params& p, transcribe_session&) { p.itn = -1; }, 4, false, 1},
      {"range beats granularity",
       [](transcribe_run_params& p, transcribe_session&) {
         // Timestamps 4 alone would give 12; the out-of-range pnc gives 1 first.
         p.pnc = 3;
         p.timestamps = 4;
       },
       4, false, 1},
      {"word timestamps on a segment model", [](transcribe_run_params& p, transcribe_session&) { p.timestamps = 3; }, 4,
       false, 12},
      {"granularity beats language",
       [](transcribe_run_params& p, transcribe_session&) {
         // Language "xx" alone would give 10, so 12 shows that timestamps are checked before
         // languages.
         p.timestamps = 4;
         p.language = "xx";
       },
       4, false, 12},
      {"unknown language", [](transcribe_run_params& p, transcribe_session&) { p.language = "xx"; }, 4, false, 10},
      {"empty language on a model with a list", [](transcribe_run_params& p, transcribe_session&) { p.language = ""; },
       4, false, 10},
      {"unknown target",
       [](transcribe_run_params& p, transcribe_session&) {
         p.task = 1;
         // "en" is a listed source language but not a listed target, so the target list is looked
         // up separately.
         p.target_language = "en";
       },
       4, false, 10},
      {"pair not allowed",
       [](transcribe_run_params& p, transcribe_session&) {
         // Both codes pass their own lists; only the missing pair "de>fr" causes the refusal.
         p.task = 1;
         p.language = "de";
         p.target_language = "fr";
       },
       4, false, 10},
      {"translate on a model without it",
       [](transcribe_run_params& p, transcribe_session& s) {
         p.task = 1;
         // This changes the model shared by all cases, so the loop has to restore it afterwards.
         s.model->capabilities.translate = false;
       },
       4, false, 11},
      {"language beats task",
       [](transcribe_run_params& p, transcribe_session& s) {
         p.task = 1;
         // The unknown language gives 10 although the missing translate capability, which alone
         // gives 11, is also present.
         p.language = "xx";
         s.model->capabilities.translate = false;
       },
       4, false, 10},
  };
  for (const Case& c : cases) {
    // Stored anew for each case, so that every refusal has a known result to preserve.
    run_with_result("previous");
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    c.edit(params, *session_);
    // The run that stored the previous result has recorded its own "run" call, which must not
    // count against this case.
    stub_script().calls.clear();
    const transcribe_status status = transcribe_run(session_.get(), c.null_pcm ? nullptr : pcm_, c.n_samples, &params);
    EXPECT_EQ(status, c.expected) << c.name;
    EXPECT_STREQ(transcribe_result_text(session_.get()), "previous") << c.name;
    EXPECT_EQ(session_->frontend_us, 7) << c.name;
    // Other calls are allowed, since an extension has to be offered to the family before it can be
    // refused. Only the run itself must not happen.
    for (const std::string& call : stub_script().calls) {
      EXPECT_NE(call, "run") << c.name;
    }
    // Left open, the stream would make the next case's run_with_result fail before its own check
    // is reached.
    session_->stream_active = 0;
    model_->capabilities.translate = true;
  }
}

// The stub's fill function looks at the session from inside the family's run, which proves that
// the reset comes before the run and not after it.
TEST_F(RunPath, AcceptedRunStartsFromAClearedSession) {
  run_with_result("previous");
  // These values are set by hand to give the reset something to clear; frontend_us is already 7
  // from the first run.
  session_->aborted = true;
  session_->truncated = true;
  session_->encode_us = 99;
  transcribe_session* seen_session = nullptr;
  // A value other than the empty string, so that a fill that was never called cannot pass for
  // cleared text.
  std::string text_seen = "unset";
  stub_script().fill = [&](transcribe_session& s) {
    seen_session = &s;
    text_seen = s.text;
    EXPECT_FALSE(s.valid);
    EXPECT_FALSE(s.aborted);
    EXPECT_FALSE(s.truncated);
    EXPECT_EQ(s.encode_us, 0);
    EXPECT_EQ(s.frontend_us, 0);
  };
  // The run fails after the checks have passed. The previous result is therefore gone, unlike
  // after a refusal by the checks.
  stub_script().run_status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  EXPECT_EQ(transcribe_run(session_.get(), pcm_, 4, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(seen_session, session_.get());
  EXPECT_EQ(text_seen, "");
  // The failed family run left no result behind.
  EXPECT_STREQ(transcribe_result_text(session_.get()), "");
}

// Calls the validation directly, without a run. Requests 2 to 4 need a capability at least as
// high: {3, 2} passes and {2, 3} gives 12. Request 1 passes at every capability tried, even 9,
// while request 0 fails at 9 but passes at 0 and 2.
TEST_F(RunPath, TimestampRequestsAgainstModelGranularity) {
  struct Case {
    std::int32_t capability;
    std::int32_t request;
    transcribe_status expected;
  };
  const Case cases[] = {
      {0, 1, 0}, {0, 0, 0}, {0, 2, 12}, {0, 3, 12}, {0, 4, 12}, {2, 2, 0}, {2, 3, 12},
      {3, 2, 0}, {4, 4, 0}, {4, 1, 0},  {9, 0, 12}, {9, 1, 0},  {2, 0, 0},
  };
  for (const Case& c : cases) {
    model_->capabilities.timestamps = c.capability;
    params_.timestamps = c.request;
    EXPECT_EQ(transcribe_validate_run_params(session_.get(), params_), c.expected)
        << "capability " << c.capability << " request " << c.request;
  }
}

// Covers when the language lists apply and when they do not: a model without a list takes any
// code, a pair is checked only if the source is given, and the target counts only for a
// translation.
TEST_F(RunPath, LanguageChecks) {
  struct Case {
    const char* name;
    bool with_list;
    std::int32_t task;
    const char* language;
    const char* target;
    transcribe_status expected;
  };
  const Case cases[] = {
      {"any code without a list", false, 0, "xx", nullptr, 0},
      {"listed code", true, 0, "de", nullptr, 0},
      {"codes compare byte for byte", true, 0, "DE", nullptr, 10},
      {"target without source skips the pair check", true, 1, nullptr, "fr", 0},
      {"allowed pair", true, 1, "en", "de", 0},
      {"reverse pair", true, 1, "de", "en", 10},
      {"target ignored when transcribing", true, 0, "de", "xx", 0},
  };
  for (const Case& c : cases) {
    // A new model for each case, because the fixture's model already has lists and the first case
    // needs one without.
    auto model = std::unique_ptr<StubModel>(make_stub_model());
    // Set for every case, so that a refused translation can only come from the languages.
    model->capabilities.translate = true;
    if (c.with_list) {
      std::vector<std::string> languages{"en", "de"};
      model->set_languages(languages);
      std::vector<std::string> targets{"de", "fr", "en"};
      model->set_target_languages(targets);
      // "en" is a valid target here, so the reverse pair de to en is refused for the pair alone.
      std::vector<std::string> pairs{"en>de", "de>fr"};
      model->set_translation_pairs(pairs);
    }
    StubSession session;
    session.model = model.get();
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.task = c.task;
    params.language = c.language;
    params.target_language = c.target;
    EXPECT_EQ(transcribe_validate_run_params(&session, params), c.expected) << c.name;
  }
}

// Both requests are ignored by the model but the run still succeeds. The message must match in
// full: pnc 2 is shown as ON, itn 1 as OFF, and the empty variant as '(unknown)'.
TEST_F(RunPath, PncAndItnRequestsWarnButStillRun) {
  model_->variant = "";
  params_.pnc = 2;
  params_.itn = 1;
  EXPECT_EQ(transcribe_run(session_.get(), pcm_, 4, &params_), TRANSCRIBE_OK);
  EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_WARNING,
                       "transcribe_run: caller requested pnc=ON but model 'stub' (variant '(unknown)') does not "
                       "support pnc control; output will use the model's default behavior. Use "
                       "transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to pre-check."))
      << log_.joined();
  EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_WARNING,
                       "transcribe_run: caller requested itn=OFF but model 'stub' (variant '(unknown)') does not "
                       "support itn control; output will use the model's default behavior. Use "
                       "transcribe_model_supports(model, TRANSCRIBE_FEATURE_ITN) to pre-check."))
      << log_.joined();

  log_.clear();
  // With both features declared, the same parameters must produce no log line at all.
  model_->capabilities.features = TRANSCRIBE_FEATURE_PNC | TRANSCRIBE_FEATURE_ITN;
  EXPECT_EQ(transcribe_run(session_.get(), pcm_, 4, &params_), TRANSCRIBE_OK);
  EXPECT_TRUE(log_.lines().empty()) << log_.joined();

  log_.clear();
  // A bare model has a variant but no name, which tests the other placeholder in the message.
  transcribe_model unnamed;
  unnamed.variant = "v2";
  transcribe_warn_pnc_itn(&unnamed, params_);
  // Two lines, one for pnc and one for itn.
  EXPECT_EQ(log_.count_containing("model '(unknown)' (variant 'v2')"), 2) << log_.joined();
}

// The family first says whether it knows the tag, then validates the contents. Its error status is
// returned unchanged, and the run is not started.
TEST_F(RunPath, ExtensionGoesThroughAcceptsExtThenValidateRun) {
  static Ext ext{16, {'S', 'T', 'U', 'B'}, 0};
  params_.ext = &ext;
  stub_script().accepted_tags = {ext_tag("STUB")};
  stub_script().validate_status = TRANSCRIBE_ERR_STRUCT_SIZE;
  EXPECT_EQ(transcribe_run(session_.get(), pcm_, 4, &params_), TRANSCRIBE_ERR_STRUCT_SIZE);
  // The whole list is compared, so an extra "run" or a different order fails the test.
  EXPECT_EQ(stub_script().calls, (std::vector<std::string>{"accepts_ext", "validate_run"}));

  stub_script().validate_status = TRANSCRIBE_OK;
  stub_script().calls.clear();
  EXPECT_EQ(transcribe_run(session_.get(), pcm_, 4, &params_), TRANSCRIBE_OK);
  EXPECT_EQ(stub_script().calls, (std::vector<std::string>{"accepts_ext", "validate_run", "run"}));
}

TEST_F(RunPath, SessionWithoutModelOrRunOperationIsNotImplementedAfterTheChecks) {
  // No model is attached to this session.
  StubSession orphan;
  EXPECT_EQ(transcribe_run(&orphan, pcm_, 4, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  // The record size is checked even without a model, so this error comes before the
  // not-implemented one.
  params_.struct_size = 10;
  EXPECT_EQ(transcribe_run(&orphan, pcm_, 4, &params_), TRANSCRIBE_ERR_STRUCT_SIZE);
  // Restores the valid struct_size, so that the next call gets past the size check.
  transcribe_run_params_init(&params_);
  params_.task = 7;  // the value checks need a model
  EXPECT_EQ(transcribe_run(&orphan, pcm_, 4, &params_), TRANSCRIBE_ERR_NOT_IMPLEMENTED);

  transcribe::testing::RunlessStubSession runless;  // a family without a run operation
  runless.model = model_.get();
  EXPECT_EQ(transcribe_run(&runless, pcm_, 4, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

// family_option lies just past the first 56 bytes. With size 56 the family sees the default -1,
// with size 60 it sees the caller's 5. The size handed on stays the caller's own.
TEST_F(RunPath, ShortRunRecordUsesDefaultsBeyondItsSize) {
  params_.struct_size = 56;
  params_.family_option = 5;  // outside the caller's 56 bytes: not read
  ASSERT_EQ(transcribe_run(session_.get(), pcm_, 4, &params_), TRANSCRIBE_OK);
  EXPECT_EQ(stub_script().last_run_params.family_option, -1);
  EXPECT_EQ(stub_script().last_run_params.struct_size, 56u);
  params_.struct_size = 60;
  ASSERT_EQ(transcribe_run(session_.get(), pcm_, 4, &params_), TRANSCRIBE_OK);
  EXPECT_EQ(stub_script().last_run_params.family_option, 5);
}

// The rows fix the order of the checks: header size, then tag, then minimum size. Size 8 with a
// wrong tag gives 14, while size 64 with a wrong tag gives 1 although 64 is also below the minimum
// of 80.
TEST(ExtStruct, CheckTable) {
  struct Record {
    std::uint64_t struct_size;
    char tag[4];
    char body[76];
  };
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* tag;
    std::uint64_t min;
    transcribe_status expected;
  };
  const Case cases[] = {
      {"exact", 80, "WHRN", 80, 0},
      {"longer", 96, "WHRN", 80, 0},
      {"below header", 15, "WHRN", 80, 14},
      {"below header, other tag", 8, "XXXX", 80, 14},
      {"other tag", 80, "PKST", 80, 1},
      {"below minimum", 64, "WHRN", 80, 14},
      {"other tag beats minimum", 64, "PKST", 80, 1},
  };
  for (const Case& c : cases) {
    Record record{};
    // Only the claimed size varies; the object is the same 88 bytes in every row.
    record.struct_size = c.size;
    // Exactly four characters are copied, because the tag field has no room for a terminating
    // zero.
    std::memcpy(record.tag, c.tag, 4);
    EXPECT_EQ(transcribe_check_ext_struct(&record, "WHRN", c.min), c.expected) << c.name;
  }
  // No extension at all is valid.
  EXPECT_EQ(transcribe_check_ext_struct(nullptr, "WHRN", 80), 0);
}

}  // namespace

}  // namespace transcribe
