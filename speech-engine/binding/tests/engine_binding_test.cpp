// The desktop binding against the stub family: version check, error kinds, transcript copies
// and serialised runs.
#include "speech-engine/binding/engine_binding.h"

#include "speech-engine/binding/detail/utf8_lossy.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/stub/stub_family.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <string>
#include <thread>
#include <vector>

namespace transcribe::binding {
namespace {

using transcribe::testing::GgufBuilder;
using transcribe::testing::LogCapture;
using transcribe::testing::stub_script;
using transcribe::testing::StubScope;
using transcribe::testing::TempDir;

// Gives each test a tiny GGUF file whose architecture is "stub", so loads go to the scripted stub
// family instead of a real model. Members are built before the constructor body, so path_ is ready
// when the file is written.
class Binding : public ::testing::Test {
 protected:
  Binding() {
    // The version override and its kept outcome are process-wide. Resetting them here and in the
    // destructor stops one test's fake version from reaching the next.
    detail::set_engine_version_for_testing(nullptr);
    GgufBuilder().str("general.architecture", "stub").write(path_);
  }
  ~Binding() override { detail::set_engine_version_for_testing(nullptr); }

  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one.
  EngineModel load() {
    auto model = EngineModel::load(path_, TRANSCRIBE_BACKEND_CPU);
    EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().to_string());
    return std::move(*model);
  }

  StubScope stub_;
  LogCapture log_;
  TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  std::string path_ = dir_.file("stub.gguf");
  const std::vector<float> pcm_ = std::vector<float>(160, 0.0f);
};

TEST(BindingVersion, BaseVersion) {
  struct Case {
    const char* version;
    const char* base;
  };
  // Covers a suffix, trailing dots and a text that does not start with a digit. "v0.1.3" has an
  // empty base, so such an engine version would not match the bindings.
  const Case cases[] = {
      {"0.1.3", "0.1.3"}, {"0.1.3-rc1", "0.1.3"},        {"0.1.3+git.abc", "0.1.3"},
      {"1.2.", "1.2"},    {"0.1.3..", "0.1.3"},          {"v0.1.3", ""},
      {"", ""},           {"10.20.30 beta", "10.20.30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base_version(c.version), c.base) << c.version;
  }
}

TEST_F(Binding, MismatchedEngineVersionFailsEveryLoad) {
  detail::set_engine_version_for_testing("0.2.0");
  // The first attempt does the comparison; the second must get the same error from the kept
  // outcome.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto model = EngineModel::load(path_);
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().kind, EngineErrorKind::VersionMismatch);
    EXPECT_EQ(model.error().to_string(),
              "native library version mismatch: loaded transcribe library is 0.2.0, but these bindings were "
              "generated for 0.1.3 (base versions must match pre-1.0)");
  }
  // The version is checked before the engine is asked to load, so the stub has seen nothing.
  EXPECT_TRUE(stub_script().calls.empty());

  // Setting a version also discards the kept mismatch, so this load compares again. The "-tag"
  // suffix is cut off before the comparison.
  detail::set_engine_version_for_testing("0.1.3-tag");
  EXPECT_TRUE(EngineModel::load(path_, TRANSCRIBE_BACKEND_CPU).has_value());
}

TEST_F(Binding, StatusesMapToErrorKinds) {
  struct Case {
    std::int32_t status;
    EngineErrorKind kind;
    const char* shown;
  };
  // Statuses are written as numbers, so renumbering the engine's constants fails here. The shown
  // text is the kind's prefix, the context "op", the engine's text and the number. A null text
  // checks the kind only, and 19 and -3 stand for codes the engine does not know.
  const Case cases[] = {
      {1, EngineErrorKind::InvalidArgument, "invalid argument: op: invalid argument (status 1)"},
      {9, EngineErrorKind::InvalidArgument, "invalid argument: op: sample rate mismatch (status 9)"},
      {2, EngineErrorKind::NotImplemented, "not implemented by this model: op: not implemented (status 2)"},
      {3, EngineErrorKind::ModelNotFound, "model file not found: op: file not found (status 3)"},
      {4, EngineErrorKind::ModelLoad, "model load failed: op: gguf load error (status 4)"},
      {5, EngineErrorKind::ModelLoad, "model load failed: op: unsupported architecture (status 5)"},
      {6, EngineErrorKind::ModelLoad, "model load failed: op: unsupported variant (status 6)"},
      {7, EngineErrorKind::OutOfMemory, "out of memory: op: out of memory (status 7)"},
      {8, EngineErrorKind::Backend, "backend error: op: backend error (status 8)"},
      {10, EngineErrorKind::Unsupported, "unsupported request: op: unsupported language (status 10)"},
      {11, EngineErrorKind::Unsupported, "unsupported request: op: unsupported task (status 11)"},
      {12, EngineErrorKind::Unsupported, "unsupported request: op: unsupported timestamp granularity (status 12)"},
      {15, EngineErrorKind::Unsupported, nullptr},
      {16, EngineErrorKind::Unsupported, nullptr},
      {13, EngineErrorKind::Aborted, "operation aborted: op: aborted by callback (status 13)"},
      {14, EngineErrorKind::AbiMismatch,
       "ABI struct-size mismatch: op: caller-owned struct missing or has bad struct_size (status 14)"},
      {17, EngineErrorKind::InputTooLong, "input too long: op: input audio too long for model context (status 17)"},
      {18, EngineErrorKind::Truncated, nullptr},
      {19, EngineErrorKind::Other, "op: unknown status (status 19)"},
      {-3, EngineErrorKind::Other, "op: unknown status (status -3)"},
  };
  for (const Case& c : cases) {
    const EngineError e = status_error(c.status, "op");
    EXPECT_EQ(e.kind, c.kind) << c.status;
    EXPECT_FALSE(e.partial.has_value()) << c.status;
    if (c.shown != nullptr) {
      EXPECT_EQ(e.to_string(), c.shown) << c.status;
    }
  }
  // Without a context, the detail starts directly with the engine's text.
  EXPECT_EQ(status_error(2, "").detail, "not implemented (status 2)");
  EXPECT_TRUE(check_status(0, "x").has_value());
  EXPECT_EQ(check_status(8, "x").error().kind, EngineErrorKind::Backend);
}

TEST_F(Binding, LoadErrors) {
  const std::string missing = dir_.file("missing.gguf");
  auto model = EngineModel::load(missing);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().kind, EngineErrorKind::ModelNotFound);
  EXPECT_EQ(model.error().detail, "load " + missing + ": file not found (status 3)");

  // Neither 0xFF nor 0xFE can begin a sequence, so each becomes its own replacement character in
  // the message.
  model = EngineModel::load(dir_.file("bad\xff\xfename.gguf"));
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().kind, EngineErrorKind::InvalidArgument);
  EXPECT_EQ(model.error().detail, "non-UTF-8 path: " + dir_.file("bad\xEF\xBF\xBD\xEF\xBF\xBDname.gguf"));

  // The explicit length keeps the NUL and the "b"; built from the literal alone, the string would
  // end at "a".
  model = EngineModel::load(std::string("a\0b", 3));
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().kind, EngineErrorKind::InteriorNul);
  EXPECT_EQ(model.error().to_string(), "string contains an interior NUL byte: a\\0b");
  // None of the three failed loads got as far as the stub family.
  EXPECT_TRUE(stub_script().calls.empty());
}

TEST_F(Binding, RunCopiesTheWholeResult) {
  EngineModel model = load();
  EXPECT_EQ(model.architecture(), "stub");
  EXPECT_EQ(model.backend_name(), "CPU");
  auto session = EngineSession::open(model);
  ASSERT_TRUE(session.has_value());
  // The fill hook plays the recogniser: it writes straight into the engine session, and the
  // binding must copy from there.
  stub_script().fill = [](transcribe_session& s) {
    s.text = "bonjour";
    s.language = "fr";
    // Outside 0 to 4, so the transcript is expected to report 0.
    s.timestamp_kind = 7;  // not a granularity code
    s.segments = {{"bonjour", 10, 500, 0, 1, 0, 1}};
    s.words = {{"bonjour", 10, 500, 0, 0, 1}};
    // Carries an invalid byte to show that item texts go through the lossy conversion as well.
    s.tokens = {{42, "bon\xffjour", 0.25f, 10, 500, 0, 0}};
    // 2500 microseconds, expected below as 2.5 ms.
    s.decode_us = 2500;
    s.valid = true;
  };
  auto transcript = session->run(pcm_, "fr");
  ASSERT_TRUE(transcript.has_value()) << transcript.error().to_string();
  EXPECT_STREQ(stub_script().last_run_params.language, "fr");
  EXPECT_EQ(stub_script().last_run_params.target_language, nullptr);
  EXPECT_EQ(stub_script().last_n_samples, 160);

  Transcript expected;
  expected.text = "bonjour";
  expected.language = "fr";
  expected.segments = {{"bonjour", 10, 500, {0, 1, 0, 1}}};
  // A word has only three fields of its own, so the fourth is 0.
  expected.words = {{"bonjour", 10, 500, {0, 0, 1, 0}}};
  // The id, the exact bits of p, the segment and the word, in that order.
  expected.tokens = {{"bon\xEF\xBF\xBDjour", 10, 500, {42, std::bit_cast<std::int32_t>(0.25f), 0, 0}}};
  expected.timings.decode_ms = 2.5f;
  // The load time is not scripted, so it is taken from the result itself. The remaining members
  // are compared exactly, including the two timings left at 0.
  expected.timings.load_ms = transcript->timings.load_ms;
  expected.timestamp_kind = 0;
  EXPECT_EQ(*transcript, expected);

  // A second run on the same session, this time without a language: the "fr" of the first result
  // must not linger in the transcript.
  stub_script().fill = [](transcribe_session& s) {
    s.text = "x";
    s.valid = true;
  };
  transcript = session->run(pcm_);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_FALSE(transcript->language.has_value());
  // With no language given, the parameter stays null.
  EXPECT_EQ(stub_script().last_run_params.language, nullptr);
}

TEST_F(Binding, RunErrors) {
  EngineModel model = load();
  auto session = EngineSession::open(model);
  ASSERT_TRUE(session.has_value());

  // The empty input is refused by the engine, not by the binding, as the "run:" context and status
  // number show.
  auto empty = session->run({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, EngineErrorKind::InvalidArgument);
  EXPECT_EQ(empty.error().detail, "run: invalid argument (status 1)");

  auto nul = session->run(pcm_, std::string_view("e\0n", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, EngineErrorKind::InteriorNul);

  // Calls the helper directly, because a real buffer of 2147483648 floats would need 8 GiB.
  auto too_long = detail::checked_sample_count(std::size_t{2147483648u});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, EngineErrorKind::InvalidArgument);
  EXPECT_EQ(too_long.error().detail, "length 2147483648 exceeds i32::MAX");
  EXPECT_EQ(detail::checked_sample_count(std::size_t{2147483647u}).value(), 2147483647);

  struct Case {
    std::int32_t status;
    EngineErrorKind kind;
    bool partial;
  };
  // All three runs leave text in the session, but only 13 and 18 may hand it over. For 17 the
  // binding must leave partial unset although text is there.
  for (const Case& c : {Case{13, EngineErrorKind::Aborted, true}, Case{18, EngineErrorKind::Truncated, true},
                        Case{17, EngineErrorKind::InputTooLong, false}}) {
    stub_script().fill = [](transcribe_session& s) {
      s.text = "partial text";
      s.valid = true;
    };
    stub_script().run_status = c.status;
    auto result = session->run(pcm_);
    ASSERT_FALSE(result.has_value()) << c.status;
    EXPECT_EQ(result.error().kind, c.kind) << c.status;
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(result.error().detail.rfind("run: ", 0), 0u) << c.status;
    EXPECT_EQ(result.error().partial.has_value(), c.partial) << c.status;
    if (c.partial) {
      EXPECT_EQ(result.error().partial->text, "partial text") << c.status;
    }
  }

  // Nothing clears the flag again, so this step has to stay the last one to run on the model.
  detail::set_stream_active_for_testing(model, true);
  // Drops the calls of the runs above, so the check below sees only what the refused run did.
  stub_script().calls.clear();
  auto busy = session->run(pcm_);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().to_string(), "model busy: a stream is active on this model; finish or drop it before run()");
  EXPECT_TRUE(stub_script().calls.empty());
}

TEST_F(Binding, SessionKeepsItsModelAliveAndIsFreedFirst) {
  // Declared outside the block so that it outlives the EngineModel handle, which goes at the
  // closing brace.
  std::optional<EngineSession> session;
  {
    EngineModel model = load();
    session.emplace(std::move(*EngineSession::open(model)));
  }
  stub_script().fill = [](transcribe_session& s) {
    s.text = "still here";
    s.valid = true;
  };
  auto transcript = session->run(pcm_);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->text, "still here");
  stub_script().calls.clear();
  // Members are destroyed in reverse order of declaration, so the session is freed while the model
  // still exists. The model follows because this was its last owner.
  session.reset();
  EXPECT_EQ(stub_script().calls, (std::vector<std::string>{"session_free", "model_free"}));
}

TEST_F(Binding, SessionOpenFailureCarriesItsContext) {
  EngineModel model = load();
  // Set after the load, so the failure comes from opening the session. The expected text has "out
  // of memory" twice: once from the kind's prefix and once from the engine's status text.
  stub_script().session_status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
  auto session = EngineSession::open(model);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().to_string(), "out of memory: session init: out of memory (status 7)");
}

// Four threads run their own sessions on one shared model, so the model's lock is the only thing
// keeping the runs apart.
TEST_F(Binding, RunsOnOneModelNeverOverlap) {
  EngineModel model = load();
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  // The hook below captures nothing and reaches the counters through these static pointers. They
  // are assigned on each execution because the counters are locals of the test.
  static std::atomic<int>* active_ptr;
  static std::atomic<int>* overlaps_ptr;
  static std::atomic<int>* runs_ptr;
  active_ptr = &active;
  overlaps_ptr = &overlaps;
  runs_ptr = &runs;
  stub_script().fill = [](transcribe_session& s) {
    // fetch_add returns the value before the addition, so anything but 0 means another run is
    // already inside.
    if (active_ptr->fetch_add(1) != 0) overlaps_ptr->fetch_add(1);
    // Give another runner every chance to enter while this one is inside.
    for (int i = 0; i < 200; ++i) {
      std::this_thread::yield();
      // Also catches a run that enters later, while this one is yielding.
      if (active_ptr->load() != 1) overlaps_ptr->fetch_add(1);
    }
    s.text = "ok";
    s.valid = true;
    runs_ptr->fetch_add(1);
    active_ptr->fetch_sub(1);
  };
  constexpr int kThreads = 4;
  constexpr int kRunsEach = 25;
  // Filled completely before any thread starts, since growing the vector would move sessions that
  // threads are using.
  std::vector<EngineSession> sessions;
  for (int i = 0; i < kThreads; ++i) {
    sessions.push_back(std::move(*EngineSession::open(model)));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while threads run; the rest is shared by
    // reference.
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRunsEach; ++r) {
        // Each thread uses only its own session, as a session is meant for one thread at a time.
        if (!sessions[static_cast<std::size_t>(i)].run(pcm_)) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) {
    // The counters are read, and the sessions destroyed, only after each thread has ended.
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 25 runs is 100, which shows that the zero overlaps were not due to runs that
  // never happened.
  EXPECT_EQ(runs.load(), kThreads * kRunsEach);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(BindingUtf8, LossyDecodingReplacesEachIllFormedPart) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    bool valid;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The number of replacements follows the maximal ill-formed part. C0 can never lead and AF is a
  // stray continuation, so they give two. E2 82 is a correct beginning cut short, so it gives one.
  // In F0 9F 98 x the three bytes give one and the x survives.
  const Case cases[] = {
      {"ascii", "plain", "plain", true},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"stray continuation", "a\x80z", "a" + r + "z", false},
      {"overlong", "\xC0\xAF", r + r, false},
      {"surrogate", "\xED\xA0\x80", r + r + r, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r, false},
      {"truncated sequence is one replacement", "\xE2\x82", r, false},
      {"truncated then ascii", "\xF0\x9F\x98x", r + "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::utf8_lossy(c.input), c.output) << c.name;
    EXPECT_EQ(detail::is_valid_utf8(c.input), c.valid) << c.name;
  }
  // Engine texts may be null, and the binding reads that as an empty string.
  EXPECT_EQ(cstr_to_string(nullptr), "");
}

}  // namespace
}  // namespace transcribe::binding
