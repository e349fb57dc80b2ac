// The C entries: status texts, record init and struct_size rules, the exception barrier, the
// result getters and the free paths, driven through the stub family.
#include "speech-engine/include/transcribe.h"

#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/stub/stub_family.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::GgufBuilder;
using transcribe::testing::LogCapture;
using transcribe::testing::make_stub_model;
using transcribe::testing::stub_script;
using transcribe::testing::StubScope;
using transcribe::testing::StubSession;
using transcribe::testing::TempDir;
using transcribe::testing::Throw;

// The codes are written as plain numbers, so renumbering a status constant cannot shift the
// expectation along with it. Both sides of the range are covered: 19 just past the end, and -1 and
// INT32_MIN below it.
TEST(StatusText, EveryCodeHasItsTextAndOthersAreUnknown) {
  struct Case {
    transcribe_status status;
    const char* text;
  };
  const Case cases[] = {
      {0, "ok"},
      {1, "invalid argument"},
      {2, "not implemented"},
      {3, "file not found"},
      {4, "gguf load error"},
      {5, "unsupported architecture"},
      {6, "unsupported variant"},
      {7, "out of memory"},
      {8, "backend error"},
      {9, "sample rate mismatch"},
      {10, "unsupported language"},
      {11, "unsupported task"},
      {12, "unsupported timestamp granularity"},
      {13, "aborted by callback"},
      {14, "caller-owned struct missing or has bad struct_size"},
      {15, "model does not support runtime PNC control (reserved; not currently returned)"},
      {16, "model does not support runtime ITN control (reserved; not currently returned)"},
      {17, "input audio too long for model context"},
      {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
      {19, "unknown status"},
      {-1, "unknown status"},
      {INT32_MIN, "unknown status"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(transcribe_status_str(c.status), c.text) << c.status;
  }
  EXPECT_STREQ(transcribe_version(), "0.1.3");
}

TEST(RecordInit, InitEntriesWriteSizesAndDefaultsAndIgnoreNull) {
  transcribe_run_params run;
  // Filled with 0x5a, so a field the init entry left unwritten would not match its expected value.
  // The other records below get the same treatment.
  std::memset(&run, 0x5a, sizeof run);
  transcribe_run_params_init(&run);
  EXPECT_EQ(run.struct_size, 64u);
  EXPECT_EQ(run.task, 0);
  EXPECT_EQ(run.timestamps, 1);
  EXPECT_EQ(run.pnc, 0);
  EXPECT_EQ(run.itn, 0);
  EXPECT_EQ(run.language, nullptr);
  EXPECT_EQ(run.target_language, nullptr);
  EXPECT_EQ(run.reserved, nullptr);
  EXPECT_EQ(run.ext, nullptr);
  EXPECT_EQ(run.family_option, -1);
  EXPECT_EQ(run.reserved_int, 0);

  transcribe_model_params model;
  std::memset(&model, 0x5a, sizeof model);
  transcribe_model_params_init(&model);
  EXPECT_EQ(model.struct_size, 16u);
  EXPECT_EQ(model.backend, 0);
  EXPECT_EQ(model.gpu_device, 0);

  transcribe_session_params session;
  std::memset(&session, 0x5a, sizeof session);
  transcribe_session_params_init(&session);
  EXPECT_EQ(session.struct_size, 24u);
  EXPECT_EQ(session.n_threads, 0);
  EXPECT_EQ(session.precision, 0);
  EXPECT_EQ(session.n_ctx, 0);

  transcribe_timings timings;
  std::memset(&timings, 0x5a, sizeof timings);
  transcribe_timings_init(&timings);
  EXPECT_EQ(timings.struct_size, 24u);
  EXPECT_EQ(timings.load_ms, 0.0f);
  EXPECT_EQ(timings.decode_ms, 0.0f);

  transcribe_item item;
  std::memset(&item, 0x5a, sizeof item);
  transcribe_item_init(&item);
  EXPECT_EQ(item.struct_size, 48u);
  // Compared byte by byte with a record in which only struct_size is set, which covers the union
  // whichever view is read later.
  const transcribe_item zero{48, {}, nullptr};
  EXPECT_EQ(std::memcmp(&item, &zero, sizeof item), 0);

  // Null must be ignored by each init entry; writing through it would end the test program.
  transcribe_run_params_init(nullptr);
  transcribe_model_params_init(nullptr);
  transcribe_session_params_init(nullptr);
  transcribe_timings_init(nullptr);
  transcribe_item_init(nullptr);
}

// A loaded stub model from a minimal file, and sessions on it.
class StubEngine : public ::testing::Test {
 protected:
  // The architecture key alone is enough for the loader to pick the stub family.
  void SetUp() override { GgufBuilder().str("general.architecture", "stub").write(path_); }

  // Uses EXPECT because a gtest ASSERT returns without a value and so does not compile in a
  // function that returns a pointer. The model may therefore be null, and the caller has to free
  // it.
  transcribe_model* load() {
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    // Named outright, so that the backend name checked further down is CPU.
    params.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path_.c_str(), &params, &model), TRANSCRIBE_OK);
    return model;
  }

  // Members are built in this order and destroyed in reverse. dir_ must stay ahead of path_, whose
  // initialiser asks it for a file name.
  StubScope stub_;
  LogCapture log_;
  TempDir dir_;
  std::string path_ = dir_.file("stub.gguf");
};

// Tests either side of each minimum: 16 for model and session records, 56 for a run record, which
// then ends just before family_option, 48 for an item and 24 for timings.
TEST_F(StubEngine, StructSizeBelowEachEntrysMinimumIsRefused) {
  transcribe_model* model = load();
  ASSERT_NE(model, nullptr);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
  const float pcm[4] = {};

  struct Case {
    const char* entry;
    std::uint64_t size;
    transcribe_status expected;
  };
  const Case cases[] = {
      {"model_load_file", 15, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"model_load_file", 0, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"model_load_file", 16, TRANSCRIBE_OK},
      {"session_init", 15, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"session_init", 16, TRANSCRIBE_OK},
      {"run", 55, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"run", 56, TRANSCRIBE_OK},
      {"get_segment", 47, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"get_segment", 48, TRANSCRIBE_OK},
      {"get_word", 47, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"get_token", 47, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"timings", 23, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"timings", 24, TRANSCRIBE_OK},
  };
  for (const Case& c : cases) {
    const std::string entry = c.entry;
    transcribe_status status = -100;
    if (entry == "model_load_file") {
      transcribe_model_params params;
      transcribe_model_params_init(&params);
      // Changed after the init entry ran, so the other fields hold valid defaults and only the
      // size can cause a refusal.
      params.struct_size = c.size;
      params.backend = TRANSCRIBE_BACKEND_CPU;
      transcribe_model* other = nullptr;
      status = transcribe_model_load_file(path_.c_str(), &params, &other);
      // A handle must be there exactly when the load succeeded.
      EXPECT_EQ(other != nullptr, status == TRANSCRIBE_OK) << entry << " " << c.size;
      transcribe_model_free(other);
    } else if (entry == "session_init") {
      transcribe_session_params params;
      transcribe_session_params_init(&params);
      params.struct_size = c.size;
      transcribe_session* other = nullptr;
      status = transcribe_session_init(model, &params, &other);
      // Null in the refused rows, which the free entry accepts.
      transcribe_session_free(other);
    } else if (entry == "run") {
      transcribe_run_params params;
      transcribe_run_params_init(&params);
      params.struct_size = c.size;
      status = transcribe_run(session, pcm, 4, &params);
    } else if (entry.starts_with("get_")) {
      transcribe_item item;
      // A recognisable pattern, needed to prove below that a refused record was not touched.
      std::memset(&item, 0x77, sizeof item);
      item.struct_size = c.size;
      // Whether entry 0 exists does not matter: an accepted record gives TRANSCRIBE_OK either way.
      status = entry == "get_segment" ? transcribe_result_get_segment(session, 0, &item)
               : entry == "get_word"  ? transcribe_result_get_word(session, 0, &item)
                                      : transcribe_result_get_token(session, 0, &item);
      if (status == TRANSCRIBE_ERR_STRUCT_SIZE) {
        // Refused records are left exactly as the caller wrote them.
        std::vector<unsigned char> expected(sizeof item, 0x77);
        // struct_size holds the row's size instead of the pattern, so it is copied into the
        // expected bytes before the comparison.
        std::memcpy(expected.data(), &item.struct_size, sizeof item.struct_size);
        EXPECT_EQ(std::memcmp(&item, expected.data(), sizeof item), 0) << entry;
      }
    } else {
      transcribe_timings timings;
      transcribe_timings_init(&timings);
      timings.struct_size = c.size;
      status = transcribe_result_timings(session, &timings);
    }
    EXPECT_EQ(status, c.expected) << entry << " struct_size " << c.size;
  }
  // The session goes before the model it points to.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

// The stub keeps a copy of the parameters it was handed, which shows what a null record was turned
// into on the way: full sizes 16, 24 and 64, and the defaults of the init entries.
TEST_F(StubEngine, NullParameterRecordsMeanTheDefaults) {
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path_.c_str(), nullptr, &model), TRANSCRIBE_OK);
  EXPECT_EQ(stub_script().last_model_params.struct_size, 16u);
  EXPECT_EQ(stub_script().last_model_params.backend, TRANSCRIBE_BACKEND_AUTO);
  EXPECT_EQ(stub_script().last_model_params.gpu_device, 0);

  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
  EXPECT_EQ(stub_script().last_session_params.struct_size, 24u);
  EXPECT_EQ(stub_script().last_session_params.n_threads, 0);

  const float pcm[8] = {};
  ASSERT_EQ(transcribe_run(session, pcm, 8, nullptr), TRANSCRIBE_OK);
  const transcribe_run_params& seen = stub_script().last_run_params;
  EXPECT_EQ(seen.struct_size, 64u);
  // These two run defaults are not zero, so they show that null params go through the init values
  // and not through a cleared record.
  EXPECT_EQ(seen.timestamps, 1);
  EXPECT_EQ(seen.family_option, -1);
  EXPECT_EQ(stub_script().last_n_samples, 8);
  transcribe_session_free(session);
  transcribe_model_free(model);
}

// struct_size decides which fields count. The same kind of bad n_ctx is harmless at size 16, where
// the field lies outside the record, and refused at size 20, where it lies inside.
TEST_F(StubEngine, SessionParamsReadOnlyInsideStructSize) {
  transcribe_model* model = load();
  ASSERT_NE(model, nullptr);
  struct Case {
    const char* name;
    std::uint64_t size;
    std::int32_t n_threads, precision, n_ctx;
    transcribe_status expected;
    // What the session must hold after a successful init. It differs from n_ctx where the size
    // leaves that field out, and is not looked at in refused rows.
    std::int32_t n_ctx_seen;
  };
  const Case cases[] = {
      {"size 16 ignores garbage n_ctx", 16, 2, 1, -77, TRANSCRIBE_OK, 0},
      {"size 20 reads negative n_ctx", 20, 0, 0, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"size 24 reads n_ctx", 24, 0, 0, 448, TRANSCRIBE_OK, 448},
      {"negative threads", 24, -1, 0, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"precision 3", 24, 0, 3, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"precision -1", 24, 0, -1, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"precision 2", 24, 4, 2, 0, TRANSCRIBE_OK, 0},
  };
  for (const Case& c : cases) {
    transcribe_session_params params{c.size, c.n_threads, c.precision, c.n_ctx, 0};
    // A non-null marker that is not a real session. The entry has to overwrite it even when it
    // refuses the parameters; otherwise the null check below fails.
    transcribe_session* session = reinterpret_cast<transcribe_session*>(0x1);
    EXPECT_EQ(transcribe_session_init(model, &params, &session), c.expected) << c.name;
    if (c.expected == TRANSCRIBE_OK) {
      ASSERT_NE(session, nullptr) << c.name;
      EXPECT_EQ(session->n_ctx, c.n_ctx_seen) << c.name;
      // The thread count arrives unchanged, as the counts in the accepted rows, 2, 0 and 4, are
      // not cut by the upper limit.
      EXPECT_EQ(session->n_threads, c.n_threads) << c.name;
      EXPECT_EQ(session->precision, c.precision) << c.name;
    } else {
      EXPECT_EQ(session, nullptr) << c.name;
    }
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
}

TEST_F(StubEngine, SessionInitRefusesNullArgumentsAndModelsWithoutSessionInit) {
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Without a place for the handle, the status is the only answer, and nothing may be written.
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  transcribe_model bare;  // no registry record
  // The arguments themselves are in order, so the refusal comes from the model's session_init and
  // passes through the entry unchanged.
  EXPECT_EQ(transcribe_session_init(&bare, nullptr, &session), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(session, nullptr);
}

// The rows match the three catch branches of the barrier. Each is driven through load, session
// init and run in turn, checking the status, the logged text and what was freed.
TEST_F(StubEngine, BarrierTurnsExceptionsIntoStatusesAndFreesWhatWasMade) {
  struct Case {
    const char* name;
    Throw what;
    transcribe_status status;
    // A printf format for the entry's name and, in the standard row alone, the failing operation.
    const char* message;
  };
  const Case cases[] = {
      {"bad_alloc", Throw::bad_alloc, TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: out of memory"},
      {"standard", Throw::runtime_error, TRANSCRIBE_ERR_BACKEND, "%s: caught backend exception: stub %s failed"},
      {"other", Throw::integer, TRANSCRIBE_ERR_BACKEND, "%s: caught unknown backend exception"},
  };
  // Formats with a single %s leave op unused, which printf allows: surplus arguments are ignored.
  auto expand = [](const char* format, const char* entry, const char* op) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, entry, op);
    return std::string(buffer);
  };
  for (const Case& c : cases) {
    // load: the stub stores its model before throwing; the entry must free it.
    stub_script() = {};
    // The script was reset just before, so the call list compared below holds this load alone.
    stub_script().load_throws = c.what;
    log_.clear();
    transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
    EXPECT_EQ(transcribe_model_load_file(path_.c_str(), nullptr, &model), c.status) << c.name;
    EXPECT_EQ(model, nullptr) << c.name;
    // In the standard row the expected text is "transcribe_model_load_file: caught backend
    // exception: stub load failed".
    EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR, expand(c.message, "transcribe_model_load_file", "load")))
        << c.name << "\n"
        << log_.joined();
    // model_free after load proves that the model stored before the exception was released by the
    // entry, since the test holds no pointer to it.
    EXPECT_EQ(stub_script().calls, (std::vector<std::string>{"load", "model_free"})) << c.name;

    // session_init
    stub_script() = {};
    model = load();
    ASSERT_NE(model, nullptr);
    // Set after the load, which has to succeed to provide a model.
    stub_script().session_throws = c.what;
    log_.clear();
    transcribe_session* session = reinterpret_cast<transcribe_session*>(0x1);
    EXPECT_EQ(transcribe_session_init(model, nullptr, &session), c.status) << c.name;
    EXPECT_EQ(session, nullptr) << c.name;
    EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR, expand(c.message, "transcribe_session_init", "session_init")))
        << c.name << "\n"
        << log_.joined();
    // The session stored before the exception must be the last thing released; the model stays
    // alive for the run part.
    EXPECT_EQ(stub_script().calls.back(), "session_free") << c.name;

    // run
    stub_script().session_throws = Throw::nothing;
    // The model remains usable after a failed session init and serves a second one.
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
    stub_script().run_throws = c.what;
    log_.clear();
    const float pcm[2] = {};
    EXPECT_EQ(transcribe_run(session, pcm, 2, nullptr), c.status) << c.name;
    EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR, expand(c.message, "transcribe_run", "run"))) << c.name << "\n"
                                                                                            << log_.joined();
    // A run that throws takes neither handle away: the caller still frees both, session first.
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
}

// The same cleanup as after an exception, this time for a failure status that is returned
// normally.
TEST_F(StubEngine, FailedLoadOrSessionInitNeverHandsOutAHandle) {
  stub_script().load_status = TRANSCRIBE_ERR_UNSUPPORTED_VARIANT;
  transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
  EXPECT_EQ(transcribe_model_load_file(path_.c_str(), nullptr, &model), TRANSCRIBE_ERR_UNSUPPORTED_VARIANT);
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(stub_script().calls, (std::vector<std::string>{"load", "model_free"}));

  // Back to a stub that succeeds, with an empty call list for the second half.
  stub_script() = {};
  model = load();
  stub_script().session_status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(session, nullptr);
  // No model_free appears here: a failed session init releases its session, while the model still
  // belongs to the caller.
  EXPECT_EQ(stub_script().calls, (std::vector<std::string>{"load", "session_init", "session_free"}));
  transcribe_model_free(model);
}

TEST_F(StubEngine, ModelReportsArchitectureBackendAndLoadTime) {
  transcribe_model* model = load();
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(transcribe_model_architecture(model), "stub");
  EXPECT_STREQ(transcribe_model_backend_name(model), "CPU");
  EXPECT_STREQ(transcribe_model_architecture(nullptr), "");
  EXPECT_STREQ(transcribe_model_backend_name(nullptr), "");
  // A default model has neither architecture record nor backend name; the answers are empty
  // strings and not null.
  transcribe_model bare;
  EXPECT_STREQ(transcribe_model_architecture(&bare), "");
  EXPECT_STREQ(transcribe_model_backend_name(&bare), "");

  // Times are planted in microseconds so the results are known: 1500 becomes 1.5 ms, 250 becomes
  // 0.25, 12345 becomes 12.345 and 1 becomes 0.001.
  model->load_time_us = 1500;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
  session->frontend_us = 250;
  session->encode_us = 12345;
  session->decode_us = 1;
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  ASSERT_EQ(transcribe_result_timings(session, &timings), TRANSCRIBE_OK);
  // Compared with a small tolerance, as values such as 12.345 and 0.001 have no exact binary form.
  EXPECT_FLOAT_EQ(timings.load_ms, 1.5f);
  EXPECT_FLOAT_EQ(timings.frontend_ms, 0.25f);
  EXPECT_FLOAT_EQ(timings.encode_ms, 12.345f);
  EXPECT_FLOAT_EQ(timings.decode_ms, 0.001f);
  EXPECT_EQ(transcribe_result_timings(nullptr, &timings), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_result_timings(session, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  session->model = nullptr;  // a session without a model reports no load time
  ASSERT_EQ(transcribe_result_timings(session, &timings), TRANSCRIBE_OK);
  EXPECT_EQ(timings.load_ms, 0.0f);
  // Restored so that the session is torn down with the model it was made from.
  session->model = model;
  transcribe_session_free(session);
  transcribe_model_free(model);
}

// A finished three-token result: one segment, two words.
void fill_result(transcribe_session& session) {
  session.text = "hello world";
  session.language = "en";
  session.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  // After the text and the two times come word_begin 0 with n_words 2 and token_begin 0 with
  // n_tokens 3, so the segment spans all words and tokens below.
  session.segments = {{"hello world", 0, 900, 0, 2, 0, 3}};
  // The last three values are segment, token_begin and n_tokens: "hello" takes tokens 0 and 1,
  // "world" takes token 2.
  session.words = {{"hello", 0, 400, 0, 0, 2}, {"world", 400, 900, 0, 2, 1}};
  session.tokens = {
      {11, "hel", 0.5f, 0, 200, 0, 0}, {12, "lo", 0.25f, 200, 400, 0, 0}, {13, " world", 0.75f, 400, 900, 0, 1}};
  // Without this flag the getters would answer as if nothing had been filled in.
  session.valid = true;
}

TEST_F(StubEngine, GettersCopyEachKindIntoItsLayout) {
  transcribe_model* model = load();
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
  // The stub applies this to the session during the run, so the result has to be set up before
  // transcribe_run.
  stub_script().fill = fill_result;
  const float pcm[16] = {};
  ASSERT_EQ(transcribe_run(session, pcm, 16, nullptr), TRANSCRIBE_OK);

  EXPECT_STREQ(transcribe_result_text(session), "hello world");
  EXPECT_STREQ(transcribe_result_language(session), "en");
  EXPECT_EQ(transcribe_result_n_segments(session), 1);
  EXPECT_EQ(transcribe_result_n_words(session), 2);
  EXPECT_EQ(transcribe_result_n_tokens(session), 3);
  EXPECT_EQ(transcribe_result_timestamp_kind(session), TRANSCRIBE_TIMESTAMPS_TOKEN);

  transcribe_item item;
  // Initialised once and then reused for all three kinds, since each getter clears the record but
  // keeps struct_size.
  transcribe_item_init(&item);
  ASSERT_EQ(transcribe_result_get_segment(session, 0, &item), TRANSCRIBE_OK);
  EXPECT_EQ(item.u.segment.t1_ms, 900);
  EXPECT_EQ(item.u.segment.n_words, 2);
  EXPECT_EQ(item.u.segment.n_tokens, 3);
  EXPECT_STREQ(item.text, "hello world");

  ASSERT_EQ(transcribe_result_get_word(session, 1, &item), TRANSCRIBE_OK);
  EXPECT_EQ(item.u.word.t0_ms, 400);
  EXPECT_EQ(item.u.word.t1_ms, 900);
  EXPECT_EQ(item.u.word.token_begin, 2);
  EXPECT_EQ(item.u.word.n_tokens, 1);
  // This spot held the segment's n_tokens, 3, after the previous call; reading 0 shows that the
  // record was cleared in between.
  EXPECT_EQ(item.u.word.unused_, 0);
  EXPECT_STREQ(item.text, "world");

  ASSERT_EQ(transcribe_result_get_token(session, 2, &item), TRANSCRIBE_OK);
  EXPECT_EQ(item.u.token.id, 13);
  // Exact comparison works because 0.75 has an exact binary form.
  EXPECT_EQ(item.u.token.p, 0.75f);
  EXPECT_EQ(item.u.token.t0_ms, 400);
  EXPECT_EQ(item.u.token.t1_ms, 900);
  EXPECT_EQ(item.u.token.word, 1);
  EXPECT_STREQ(item.text, " world");

  // Out of range: TRANSCRIBE_OK and a record that is zero apart from struct_size.
  struct Case {
    const char* kind;
    std::int32_t index;
  };
  // One past the end for each kind, as the lists hold 1, 2 and 3 entries, and a negative index.
  for (const Case& c : {Case{"segment", 1}, Case{"segment", -1}, Case{"word", 2}, Case{"token", 3}}) {
    // Stale bytes that must be gone afterwards, even though no entry is found.
    std::memset(&item, 0x33, sizeof item);
    item.struct_size = 56;  // a newer caller's longer record
    const std::string kind = c.kind;
    const transcribe_status status = kind == "segment" ? transcribe_result_get_segment(session, c.index, &item)
                                     : kind == "word"  ? transcribe_result_get_word(session, c.index, &item)
                                                       : transcribe_result_get_token(session, c.index, &item);
    EXPECT_EQ(status, TRANSCRIBE_OK) << kind << c.index;
    const transcribe_item zero{56, {}, nullptr};
    // Covers the 48 bytes the engine knows: struct_size must still say 56 and the rest must be
    // zero.
    EXPECT_EQ(std::memcmp(&item, &zero, sizeof item), 0) << kind << c.index;
  }
  EXPECT_EQ(transcribe_result_get_token(session, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  transcribe_session_free(session);
  transcribe_model_free(model);
}

TEST_F(StubEngine, GettersAnswerEmptyWithoutAValidResult) {
  transcribe_model* model = load();
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
  // The data is filled in and only the flag withdrawn, so the empty answers below are due to valid
  // and not to missing data.
  stub_script().fill = [](transcribe_session& s) {
    fill_result(s);
    s.valid = false;  // the family did not finish
  };
  const float pcm[4] = {};
  // The run itself still succeeds; the status does not tell whether the session has a valid
  // result.
  ASSERT_EQ(transcribe_run(session, pcm, 4, nullptr), TRANSCRIBE_OK);
  // An unfinished session and a null one must give the same answers. The casts give both list
  // elements one type, which the loop needs to deduce it.
  for (const transcribe_session* s :
       {static_cast<const transcribe_session*>(session), static_cast<const transcribe_session*>(nullptr)}) {
    EXPECT_STREQ(transcribe_result_text(s), "");
    EXPECT_STREQ(transcribe_result_language(s), "");
    EXPECT_EQ(transcribe_result_n_segments(s), 0);
    EXPECT_EQ(transcribe_result_n_words(s), 0);
    EXPECT_EQ(transcribe_result_n_tokens(s), 0);
    EXPECT_EQ(transcribe_result_timestamp_kind(s), 0);
    transcribe_item item;
    transcribe_item_init(&item);
    EXPECT_EQ(transcribe_result_get_token(s, 0, &item), TRANSCRIBE_OK);
    // Null text marks the absent entry, although the status is TRANSCRIBE_OK.
    EXPECT_EQ(item.text, nullptr);
  }
  transcribe_session_free(session);
  transcribe_model_free(model);
}

TEST_F(StubEngine, RunEmptiesBatchRecordsOnlyForARealRun) {
  transcribe_model* model = load();
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
  // Plays the part of records left by an earlier batch.
  session->batch_records.resize(2);
  const float pcm[4] = {};
  // n_samples 0 fails the entry's first condition, so the records survive.
  EXPECT_EQ(transcribe_run(session, pcm, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(session->batch_records.size(), 2u);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  params.struct_size = 8;  // refused by the run checks, but after the records were emptied
  EXPECT_EQ(transcribe_run(session, pcm, 4, &params), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_TRUE(session->batch_records.empty());
  transcribe_session_free(session);
  transcribe_model_free(model);
}

TEST_F(StubEngine, FreeingASessionThatOwnsItsModelFreesTheModel) {
  transcribe_model* model = load();
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
  // Set by hand. From here on freeing the session also frees the model, so this test must not call
  // transcribe_model_free on it as the others do.
  session->owns_model = true;
  // Drops the load and session init entries, leaving the frees to be compared alone.
  stub_script().calls.clear();
  transcribe_session_free(session);
  // The order counts as well: the model goes after the session that points to it.
  EXPECT_EQ(stub_script().calls, (std::vector<std::string>{"session_free", "model_free"}));

  transcribe_session_free(nullptr);
  transcribe_model_free(nullptr);
}

}  // namespace

}  // namespace transcribe
