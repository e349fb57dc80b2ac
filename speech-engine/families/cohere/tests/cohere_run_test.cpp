// Runs of the cohere family: the C road end to end, the prompt, the decoding limits and their
// statuses, the serial batch, and the GPU-kind paths (windowed decoding, batched decoding) on
// fake devices against the host path.
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/run/run_path.h"
#include "speech-engine/families/cohere/cohere_prompt.h"
#include "speech-engine/families/cohere/tests/cohere_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace cohere_test {
namespace {

using test_cohere::Geometry;
using test_cohere::make_tiny_cohere;
using test_cohere::TinyCohere;
using test_cohere::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// The script holds two words and an end token, so the expected text is known in advance: hello,
// world, eos gives "hello world". The steps use the public C functions, from the model file on
// disk to the result getters.
TEST(CohereRun, RiggedDecoderTextThroughTheCInterface) {
  const TinyCohere model = make_tiny_cohere(rigged({Vocab::hello, Vocab::world, Vocab::eos}));
  TempDir dir;
  const std::string path = dir.file("rigged.gguf");
  ASSERT_TRUE(test_cohere::write_cohere(path, model));
  transcribe_model* loaded = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &loaded), TRANSCRIBE_OK);
  // The handle is wrapped as soon as the load is known to have worked. owner is declared before
  // session_owner, and locals are destroyed in reverse order, so the session goes before the model
  // it was opened on.
  ModelPtr owner(loaded);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(loaded, nullptr, &session), TRANSCRIBE_OK);
  SessionPtr session_owner(session);
  const std::vector<float> audio = test_audio(16000);
  ASSERT_EQ(transcribe_run(session, audio.data(), 16000, nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session), "hello world");
  // The whole text comes back as one segment; no word entries are made and the timestamp kind
  // stays 0.
  EXPECT_EQ(transcribe_result_n_segments(session), 1);
  EXPECT_EQ(transcribe_result_n_words(session), 0);
  EXPECT_EQ(transcribe_result_timestamp_kind(session), 0);
}

// Checks the prompt in three steps: the ten texts, runs with different languages, and the ids the
// tokenizer gives for those texts.
TEST(CohereRun, PromptTextsAndTheirIds) {
  const std::array<std::string, 10> en = transcribe::cohere::prompt_texts(nullptr);
  // A null language gives the English marker, and the marker stands twice, at positions 4 and 5.
  const std::array<std::string, 10> expected = {
      "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|en|>",
      "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
  EXPECT_EQ(en, expected);

  const TinyCohere model = make_tiny_cohere(rigged({Vocab::a, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  struct Case {
    const char* language;
    transcribe_status status;
    const char* message;
  };
  // The language ends up inside a marker: "en-US" becomes <|en-US|>, which this vocabulary lacks,
  // so the run fails and names the token in the log. "fr" has a marker of its own and runs like
  // the default.
  const Case cases[] = {
      {nullptr, TRANSCRIBE_OK, nullptr},
      {"fr", TRANSCRIBE_OK, nullptr},
      {"en-US", TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: unknown prompt token '<|en-US|>'"},
  };
  const std::vector<float> audio = test_audio(8000);
  for (const Case& c : cases) {
    // A fresh session for each case, so text left by one language cannot satisfy the check for the
    // next.
    SessionPtr session = open_session(loaded.get());
    transcribe_run_params params = default_run_params();
    params.language = c.language;
    LogCapture log;
    // Straight to the family: the engine's language check would refuse "en-US" first.
    EXPECT_EQ(session->run(audio.data(), 8000, params), c.status) << (c.language ? c.language : "none");
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(kError, c.message)) << log.joined();
    } else {
      // The rigged decoder follows its script whichever language the prompt names, so this text
      // shows that the prompt was accepted, not that it changed the output.
      EXPECT_EQ(session->text, "a");
    }
  }
  // The lookup is also called directly, because the runs above reveal a missing token but not the
  // order of the ids.
  std::array<std::int32_t, 10> ids{};
  std::string missing;
  ASSERT_TRUE(transcribe::cohere::prompt_ids(as_cohere(loaded.get()).tokenizer_, transcribe::cohere::prompt_texts("fr"),
                                             ids, missing));
  const std::array<std::int32_t, 10> fr_ids = {Vocab::space,
                                               Vocab::start_of_context,
                                               Vocab::start_of_transcript,
                                               Vocab::emotion,
                                               Vocab::fr,
                                               Vocab::fr,
                                               Vocab::pnc,
                                               Vocab::noitn,
                                               Vocab::notimestamp,
                                               Vocab::nodiarize};
  EXPECT_EQ(ids, fr_ids);
}

// The prompt takes ten tokens of the cache, so n_ctx minus 10 is what remains for output. The
// script needs four tokens of text before its end token.
TEST(CohereRun, DecodingLimitsAndTheirStatuses) {
  const TinyCohere model = make_tiny_cohere(rigged({Vocab::hello, Vocab::world, Vocab::a, Vocab::b, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  struct Case {
    const char* name;
    std::int32_t n_ctx;
    transcribe_status status;
    const char* text;
    const char* warning;
  };
  // Sizes 0 and 1000 both let the script reach its end token. With 12 there are 12 - 10 = 2
  // tokens, hello and world, and the run stops before a. With 10 nothing is left over, yet hello
  // still appears, since the prompt pass already chooses the first token.
  const Case cases[] = {
      {"whole script", 0, TRANSCRIBE_OK, "hello world ab", nullptr},
      {"cache bigger than the model", 1000, TRANSCRIBE_OK, "hello world ab", nullptr},
      {"two-token budget", 12, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello world",
       "cohere run: output truncated at 2 tokens \xE2\x80\x94 decode reached the context/budget before "
       "end-of-stream; transcript may be incomplete."},
      {"room for the prompt only", 10, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello", nullptr},
  };
  const std::vector<float> audio = test_audio(8000);
  for (const Case& c : cases) {
    SessionPtr session = open_session_with_ctx(loaded.get(), c.n_ctx);
    LogCapture log;
    // A truncated run returns an error status but keeps what it decoded, so the text is compared
    // for the failing cases too.
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), c.status) << c.name;
    EXPECT_STREQ(transcribe_result_text(session.get()), c.text) << c.name;
    // Flag and status must agree both ways: a script that ran to its end has to leave the flag
    // false.
    EXPECT_EQ(session->truncated, c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.name;
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.has(kWarning, c.warning)) << c.name << "\n" << log.joined();
    }
  }
}

TEST(CohereRun, ACacheSmallerThanThePromptIsRefusedBeforeAnyWrite) {
  const TinyCohere model = make_tiny_cohere(rigged({Vocab::hello, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  // Nine rows are one short of the ten-token prompt. The limits test above shows that ten are
  // accepted, so the two tests hold the border from both sides.
  SessionPtr session = open_session_with_ctx(loaded.get(), 9);
  const std::vector<float> audio = test_audio(8000);
  LogCapture log;
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // An unallocated cache shows that the size check comes before the allocation and not after it.
  EXPECT_FALSE(as_cohere(session.get()).kv_cache.allocated());
  EXPECT_EQ(log.count_containing("cohere run: n_ctx 9 leaves no room for the 10-token prompt"), 1) << log.joined();
}

// An end token as the first output is a normal finish: the status is OK, the run does not count as
// truncated, and there are zero segments rather than one empty segment.
TEST(CohereRun, AFirstEndTokenGivesAnEmptyResult) {
  const TinyCohere model = make_tiny_cohere(rigged({Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  const std::vector<float> audio = test_audio(8000);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session.get()), "");
  EXPECT_EQ(transcribe_result_n_segments(session.get()), 0);
  EXPECT_FALSE(session->truncated);
}

TEST(CohereRun, AudioBeyondThePositionTableIsRefused) {
  Geometry g = rigged({Vocab::hello, Vocab::eos});
  g.pos_emb_max_len = 1500;
  const TinyCohere model = make_tiny_cohere(g);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  // 12005 mel frames: 1501 encoder frames, one more than the model takes.
  const std::int32_t n = 12004 * 160;
  // n is 1,920,640 samples, 120.04 s at 16 kHz. One mel frame per 160 samples plus one gives
  // 12005, and 12005 / 8 rounds up to 1501. The 120 s in the message is 1500 * 8 * 160 samples.
  const std::vector<float> audio = test_audio(n);
  LogCapture log;
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), n, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has(kError,
                      "cohere run: input too long \xE2\x80\x94 1501 encoder frames exceed the 1500 the model supports "
                      "(~120 s max). See transcribe_capabilities.max_audio_ms."))
      << log.joined();
}

TEST(CohereRun, AbortCallbackStopsRunsAndBatches) {
  const TinyCohere model = make_tiny_cohere(rigged({Vocab::hello, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  // The callback says stop from its first call, so neither the run nor the batch may finish any
  // work.
  session->abort_callback = [](void*) { return true; };
  const std::vector<float> audio = test_audio(8000);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_ERR_ABORTED);
  const float* pcm[] = {audio.data()};
  const std::int32_t counts[] = {8000};
  EXPECT_EQ(session->run_batch(pcm, counts, 1, default_run_params()), TRANSCRIBE_ERR_ABORTED);
  // An aborted batch must not leave a record behind that a caller could take for a result.
  EXPECT_TRUE(session->batch_records.empty());
}

// Reads raw floats until a read comes up short. Fewer than four trailing bytes are dropped, and a
// file that cannot be opened gives an empty vector, which the size check in the dump test then
// catches.
std::vector<float> read_floats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> values;
  float v = 0.0f;
  while (in.read(reinterpret_cast<char*>(&v), sizeof(v))) values.push_back(v);
  return values;
}

TEST(CohereRun, DumpsKeepTheResultAndWriteLogProbabilities) {
  TempDir dumps;
  TempDir dir;
  const TinyCohere model = make_tiny_cohere(rigged({Vocab::hello, Vocab::world, Vocab::eos}));
  // The dump state outlives a single run, so it is reset before the variable is set; otherwise a
  // state settled by an earlier test could hide the new directory.
  transcribe::detail::reset_dump_state_for_testing();
  {
    ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded);
    SessionPtr session = open_session(loaded.get());
    const std::vector<float> audio = test_audio(8000);
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_result_text(session.get()), "hello world");
  }
  // Reset again once the variable's scope has ended, so that later tests do not go on dumping into
  // this directory. dumps itself is declared outside the block, which keeps the files readable
  // below.
  transcribe::detail::reset_dump_state_for_testing();
  for (const char* name :
       {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.final",
        "enc_dec_proj.out", "dec.token_emb", "dec.embed_norm", "dec.block.1.out", "dec.logits_raw"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
  }
  const std::vector<float> logits = read_floats(dumps.path() / "dec.logits.f32");
  // Ten prompt positions by twenty vocabulary entries: 200 floats, one row of twenty for each
  // position.
  ASSERT_EQ(logits.size(), 10u * 20u);
  double total = 0.0;
  // Takes the last prompt position, entries 180 to 199. Their exponentials add up to 1 if the row
  // was normalized by a log-softmax; raw logits would not in general. The tolerance absorbs float
  // rounding.
  for (std::size_t i = 0; i < 20; ++i) total += std::exp(logits[9 * 20 + i]);
  EXPECT_NEAR(total, 1.0, 1e-4) << "the dumped logits are log-probabilities";
}

// run_batch through the session, begun like a run with the engine's checks.
transcribe_status run_batch(transcribe_session* session, const std::vector<const float*>& pcm,
                            const std::vector<std::int32_t>& counts,
                            transcribe_run_params params = default_run_params()) {
  // The check comes before the records are cleared, so a refused call leaves the records of an
  // earlier batch in place.
  if (transcribe_status status = transcribe::transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
    return status;
  }
  session->batch_records.clear();
  // The batch size is taken from pcm alone, so counts must hold at least as many entries.
  return session->run_batch(pcm.data(), counts.data(), static_cast<std::int32_t>(pcm.size()), params);
}

TEST(CohereRunBatch, SerialBatchKeepsTruncatedTextAndMarksBadUtterances) {
  const TinyCohere model = make_tiny_cohere(rigged({Vocab::hello, Vocab::world, Vocab::a, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  // Twelve cache rows leave two output tokens after the prompt, so the three-token text is cut in
  // both good utterances.
  SessionPtr session = open_session_with_ctx(loaded.get(), 12);
  const std::vector<float> first = test_audio(8000, 1);
  const std::vector<float> second = test_audio(12000, 2);
  // The null pointer in the middle must not stop the third utterance. The call as a whole still
  // returns OK; what went wrong is told in the records.
  ASSERT_EQ(run_batch(session.get(), {first.data(), nullptr, second.data()}, {8000, 100, 12000}), TRANSCRIBE_OK);
  ASSERT_EQ(session->batch_records.size(), 3u);
  struct Expected {
    transcribe_status status;
    const char* text;
    std::size_t segments;
  };
  // Records stand in input order. A truncated utterance keeps its text and its one segment, while
  // the refused one has neither.
  const Expected expected[] = {{TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello world", 1},
                               {TRANSCRIBE_ERR_INVALID_ARGUMENT, "", 0},
                               {TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello world", 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(session->batch_records[i].status, expected[i].status) << i;
    EXPECT_EQ(session->batch_records[i].text, expected[i].text) << i;
    EXPECT_EQ(session->batch_records[i].segments.size(), expected[i].segments) << i;
  }
  // A language the model does not list is refused as transcribe_run refuses it.
  transcribe_run_params params = default_run_params();
  params.language = "de";
  EXPECT_EQ(run_batch(session.get(), {first.data()}, {8000}, params), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

TEST(CohereRun, OneAndFourThreadsGiveIdenticalResults) {
  // Seeded weights instead of a rigged script: here the text can depend on the encoder's output,
  // which a scripted decoder would hide.
  Geometry g;
  g.seed = 5;
  const TinyCohere model = make_tiny_cohere(g);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  const std::vector<float> audio = test_audio(12000);
  std::vector<std::vector<float>> encoded;
  std::vector<std::string> texts;
  for (const std::int32_t threads : {1, 4}) {
    SessionPtr session = open_session_with_ctx(loaded.get(), 30, threads);
    const transcribe_status status = transcribe_run(session.get(), audio.data(), 12000, nullptr);
    // The seed decides whether the decoder reaches an end token within its 30 - 10 = 20 tokens.
    // Either ending will do, because the test is about the two thread counts agreeing.
    EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
    // Encoder output and text are stored outside the loop, since the session that holds them is
    // destroyed at the end of the pass.
    encoded.push_back(as_cohere(session.get()).enc_host);
    texts.emplace_back(transcribe_result_text(session.get()));
  }
  // Compared without a tolerance: splitting the work over threads may not change even the
  // rounding.
  EXPECT_EQ(encoded[0], encoded[1]);
  EXPECT_EQ(texts[0], texts[1]);
  // Guards against two empty strings passing as equal.
  EXPECT_FALSE(texts[0].empty());
}

// The windowed and batched decodes exist only for GPU back ends: on a fake GPU they must give the
// host path's tokens.
TEST(CohereRunBatch, GpuKindPathsMatchTheHostPathTokenForToken) {
  Geometry g;
  g.seed = 11;
  const TinyCohere model = make_tiny_cohere(g);
  // Unequal lengths, so the batched decode has to keep utterances of different sizes apart in one
  // graph.
  const std::vector<float> a = test_audio(8000, 1);
  const std::vector<float> b = test_audio(14000, 2);
  const std::vector<float> c = test_audio(11000, 3);
  const std::vector<const float*> pcm = {a.data(), b.data(), c.data()};
  const std::vector<std::int32_t> counts = {8000, 14000, 11000};

  // The host texts are made before the fake device is registered, so this first load cannot pick
  // it. They are the reference for both GPU paths below.
  std::vector<std::string> host;
  {
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded);
    // Forty rows leave 40 - 10 = 30 output tokens. With this seed no utterance ends before that,
    // which is why truncation is the expected status.
    SessionPtr session = open_session_with_ctx(loaded.get(), 40, 2, 1);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      EXPECT_EQ(transcribe_run(session.get(), pcm[i], counts[i], nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << i;
      host.emplace_back(transcribe_result_text(session.get()));
      EXPECT_FALSE(host.back().empty()) << i;
    }
  }
  ggml_fake_devices::DeviceConfig config;
  config.name = "CohereRunGpu0";
  config.registry_name = "CohereRunGpu";
  // Registration has to come before the second load, which chooses its back end from the devices
  // known at that time.
  const ggml_backend_dev_t device = ggml_fake_devices::register_device(config);
  {
    TempDir dir;
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    ModelPtr loaded = load_ok(dir, model, &params);
    ASSERT_TRUE(loaded);
    // Without this check a load that fell back to the host would compare the host path with itself
    // and pass.
    ASSERT_EQ(as_cohere(loaded.get()).backends.primary_kind, transcribe::TRANSCRIBE_BACKEND_KIND_GPU);
    SessionPtr session = open_session_with_ctx(loaded.get(), 40, 2, 1);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      EXPECT_EQ(transcribe_run(session.get(), pcm[i], counts[i], nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << i;
      EXPECT_EQ(std::string(transcribe_result_text(session.get())), host[i]) << "windowed " << i;
    }
    // The call succeeds although the records below are all marked truncated.
    ASSERT_EQ(run_batch(session.get(), pcm, counts), TRANSCRIBE_OK);
    ASSERT_EQ(session->batch_records.size(), pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      // The batched loop fills every cache row (the single run stops one token earlier at the same
      // cache size), so the host text is where the batched text starts.
      const std::string& text = session->batch_records[i].text;
      EXPECT_GT(text.size(), host[i].size()) << "batched " << i;
      EXPECT_EQ(text.substr(0, host[i].size()), host[i]) << "batched " << i;
      EXPECT_EQ(session->batch_records[i].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << i;
      EXPECT_TRUE(session->batch_records[i].valid) << i;
    }
    // Shows that graphs really ran on the fake device, beyond its having been chosen at load.
    EXPECT_GT(ggml_fake_devices::stats(device).graph_computes, 0);
  }
  // Stands after the block, so the session and the model that use the device are gone before it is
  // removed.
  ggml_fake_devices::reset();
}

}  // namespace
}  // namespace cohere_test
