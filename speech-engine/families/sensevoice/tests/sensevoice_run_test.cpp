// Recognition end to end on the rigged model (whose output is fixed by the query rows it is
// given): the language and text-normalisation rows, the result, the long-audio warning, refusals,
// the abort callback, and the batch run against utterances one by one.
#include "speech-engine/families/sensevoice/tests/sensevoice_fixture.h"

#include "speech-engine/core/dump/tensor_dump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace sensevoice_test {
namespace {

using test_sensevoice::Geometry;
using test_sensevoice::GgufKeys;
using test_sensevoice::make_tiny_sensevoice;
using test_sensevoice::TinySenseVoice;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

struct Loaded {
  TinySenseVoice tiny;
  ModelPtr model;
  SessionPtr session;
};

Loaded open_model(const TempDir& dir, const Geometry& geometry, const GgufKeys* keys = nullptr,
                  std::int32_t n_threads = 1) {
  Loaded l{make_tiny_sensevoice(geometry), nullptr, nullptr};
  transcribe_status status = TRANSCRIBE_OK;
  l.model = load(dir, l.tiny, status, keys);
  if (l.model) l.session = open_session(l.model.get(), n_threads);
  return l;
}

Geometry rigged() {
  Geometry g;
  g.rigged = true;
  return g;
}

transcribe_status run_audio(const Loaded& l, const std::vector<float>& audio,
                            const transcribe_run_params* params = nullptr) {
  return transcribe_run(l.session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), params);
}

std::vector<std::string> token_texts(const transcribe_session& s) {
  std::vector<std::string> out;
  for (const auto& token : s.tokens) out.push_back(token.text);
  return out;
}

TEST(SenseVoiceRun, TheQueryRowsChooseTheTagsAndTheLanguage) {
  struct Case {
    const char* name;
    const char* language;
    std::int32_t itn;
    const char* tag;
    const char* textnorm;
    std::string result_language;
  };
  const Case cases[] = {
      {"no language: auto row", nullptr, 0, "<|en|>", "<|woitn|>", "en"},
      {"auto", "auto", 0, "<|en|>", "<|woitn|>", "en"},
      {"a listed language the table lacks: auto row, no detection", "fr", 0, "<|en|>", "<|woitn|>", ""},
      {"zh row, kept as asked", "zh", 0, "<|zh|>", "<|woitn|>", ""},
      {"ja row", "ja", 0, "<|ja|>", "<|woitn|>", ""},
      {"nospeech row", "nospeech", 0, "<|nospeech|>", "<|woitn|>", ""},
      {"itn off", nullptr, 1, "<|en|>", "<|woitn|>", "en"},
      {"itn on", nullptr, 2, "<|en|>", "<|withitn|>", "en"},
  };
  const TinySenseVoice tiny = make_tiny_sensevoice(rigged());
  GgufKeys keys = test_sensevoice::sensevoice_gguf_keys(tiny);
  keys.set("general.languages", std::vector<std::string>{"auto", "zh", "en", "yue", "ja", "ko", "nospeech", "fr"});
  TempDir dir;
  const Loaded l = open_model(dir, rigged(), &keys);
  ASSERT_TRUE(l.session);
  const std::vector<float> audio = test_audio(kOneSecond, 5);
  for (const Case& c : cases) {
    transcribe_run_params params = default_run_params();
    params.language = c.language;
    params.itn = c.itn;
    ASSERT_EQ(run_audio(l, audio, &params), TRANSCRIBE_OK) << c.name;
    const auto& s = as_sensevoice(l.session.get());
    const std::vector<std::string> expected = {c.tag, "<|NEUTRAL|>", "<|Speech|>", c.textnorm, " hello"};
    EXPECT_EQ(token_texts(s), expected) << c.name;
    EXPECT_EQ(s.text, "hello") << c.name;
    EXPECT_EQ(s.language, c.result_language) << c.name;
    EXPECT_TRUE(s.valid) << c.name;
    ASSERT_EQ(s.segments.size(), 1u) << c.name;
    EXPECT_EQ(s.segments[0].t1_ms, 1000) << c.name;
  }
  transcribe_run_params keep = default_run_params();
  keep.family_option = 1;
  ASSERT_EQ(run_audio(l, audio, &keep), TRANSCRIBE_OK);
  EXPECT_EQ(as_sensevoice(l.session.get()).text, "<|en|><|NEUTRAL|><|Speech|><|woitn|> hello");
  // A language outside the file's list is refused before the run, leaving the last result.
  transcribe_run_params unknown = default_run_params();
  unknown.language = "de";
  EXPECT_EQ(run_audio(l, audio, &unknown), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

TEST(SenseVoiceRun, AudioBeyondThirtySecondsIsDecodedWithAWarning) {
  struct Case {
    std::int32_t samples;
    bool warned;
  };
  TempDir dir;
  const Loaded l = open_model(dir, rigged());
  ASSERT_TRUE(l.session);
  for (const Case c : {Case{480000, false}, Case{480001, false}, Case{480016, true}}) {
    LogCapture log;
    ASSERT_EQ(run_audio(l, test_audio(c.samples, 1)), TRANSCRIBE_OK) << c.samples;
    EXPECT_EQ(log.has(2,
                      "sensevoice run: audio is 30.0 s, beyond the ~30 s window this model was trained on; "
                      "accuracy may degrade and memory use grows quadratically. Split long audio into <=30 s "
                      "segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms."),
              c.warned)
        << c.samples << "\n"
        << log.joined();
    EXPECT_EQ(as_sensevoice(l.session.get()).text, "hello") << c.samples;
  }
}

TEST(SenseVoiceRun, RefusalsLeaveAClearedResult) {
  TempDir dir;
  const Loaded l = open_model(dir, rigged());
  ASSERT_TRUE(l.session);
  auto& s = as_sensevoice(l.session.get());
  ASSERT_EQ(run_audio(l, test_audio(kOneSecond)), TRANSCRIBE_OK);
  {
    LogCapture log;
    EXPECT_EQ(run_audio(l, test_audio(399)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(3, "sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)"))
        << log.joined();
    EXPECT_FALSE(s.valid);
    EXPECT_TRUE(s.text.empty());
    EXPECT_TRUE(s.tokens.empty());
  }
  ASSERT_EQ(run_audio(l, test_audio(400)), TRANSCRIBE_OK) << "one window is enough";
  EXPECT_EQ(s.text, "hello");

  // The abort callback is asked before any work.
  int asked = 0;
  s.abort_callback = [](void* count) {
    ++*static_cast<int*>(count);
    return true;
  };
  s.abort_user_data = &asked;
  EXPECT_EQ(run_audio(l, test_audio(kOneSecond)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(s.aborted);
  EXPECT_FALSE(s.valid);
  s.abort_callback = nullptr;
  EXPECT_EQ(s.run(nullptr, 100, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(SenseVoiceRun, BatchEqualsOneByOne) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> lengths;
  };
  const Case cases[] = {
      {"equal lengths: no masks, flash", {9600, 9600, 9600}},
      {"unequal lengths: masked", {16000, 5000, 9600, 400}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Loaded l = open_model(dir, Geometry{}, nullptr, 2);
    ASSERT_TRUE(l.session) << c.name;
    std::vector<std::vector<float>> audio;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      audio.push_back(test_audio(c.lengths[i], static_cast<std::uint32_t>(10 + i)));
    }
    transcribe_run_params params = default_run_params();
    params.language = "en";
    params.itn = 2;
    std::vector<std::vector<float>> alone_log_probs;
    std::vector<std::string> alone_text;
    std::vector<std::vector<std::int32_t>> alone_ids;
    for (const auto& a : audio) {
      ASSERT_EQ(run_audio(l, a, &params), TRANSCRIBE_OK) << c.name;
      const auto& s = as_sensevoice(l.session.get());
      alone_log_probs.push_back(s.log_probs);
      alone_text.push_back(s.text);
      alone_ids.push_back(s.token_ids);
    }
    auto& s = as_sensevoice(l.session.get());
    s.batch_records.emplace_back();  // a left-over record of an earlier call
    std::vector<const std::vector<float>*> pointers;
    for (const auto& a : audio) pointers.push_back(&a);
    ASSERT_EQ(run_batch_checked(l.session.get(), pointers, params), TRANSCRIBE_OK) << c.name;
    ASSERT_EQ(s.batch_records.size(), audio.size()) << c.name << ": each call starts from an empty list";
    const std::int32_t vocab = as_sensevoice(l.model.get()).hparams.vocab_size;
    const std::size_t tq = s.log_probs.size() / audio.size() / static_cast<std::size_t>(vocab);
    for (std::size_t i = 0; i < audio.size(); ++i) {
      const auto& record = s.batch_records[i];
      EXPECT_EQ(record.status, TRANSCRIBE_OK) << c.name << " " << i;
      EXPECT_EQ(record.text, alone_text[i]) << c.name << " " << i;
      std::vector<std::int32_t> ids;
      for (const auto& token : record.tokens) ids.push_back(token.id);
      EXPECT_EQ(ids, alone_ids[i]) << c.name << " " << i;
      EXPECT_TRUE(record.valid) << c.name;
      ASSERT_EQ(record.segments.size(), 1u) << c.name;
      EXPECT_EQ(record.segments[0].t1_ms, std::llround(c.lengths[i] / 16.0)) << c.name;
      const auto begin = s.log_probs.begin() + static_cast<std::ptrdiff_t>(i * tq * static_cast<std::size_t>(vocab));
      const std::vector<float> rows(begin, begin + static_cast<std::ptrdiff_t>(alone_log_probs[i].size()));
      EXPECT_LE(worst_error(rows, alone_log_probs[i], 2e-4, 2e-4), 1.0) << c.name << " " << i;
    }
  }
}

TEST(SenseVoiceRun, ABatchWithAnEmptyUtteranceRunsOneByOne) {
  TempDir dir;
  const Loaded l = open_model(dir, rigged());
  ASSERT_TRUE(l.session);
  auto& s = as_sensevoice(l.session.get());
  const std::vector<float> first = test_audio(kOneSecond, 1), short_one = test_audio(100, 2);
  const transcribe_run_params params = default_run_params();
  ASSERT_EQ(run_batch_checked(l.session.get(), {&first, nullptr, &short_one}, params), TRANSCRIBE_OK);
  ASSERT_EQ(s.batch_records.size(), 3u);
  EXPECT_EQ(s.batch_records[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(s.batch_records[0].text, "hello");
  EXPECT_EQ(s.batch_records[0].language, "en");
  EXPECT_EQ(s.batch_records[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(s.batch_records[1].text.empty());
  EXPECT_EQ(s.batch_records[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT) << "too short for one window";
  EXPECT_FALSE(s.batch_records[2].valid);

  // Between utterances of this road the abort callback may stop the batch (the run of the first
  // utterance asks it too).
  int asked = 0;
  s.abort_callback = [](void* count) { return ++*static_cast<int*>(count) == 3; };
  s.abort_user_data = &asked;
  EXPECT_EQ(run_batch_checked(l.session.get(), {&first, nullptr, &first}, params), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(s.batch_records.size(), 1u);
  EXPECT_TRUE(s.aborted);
  s.abort_callback = nullptr;
  EXPECT_EQ(s.run_batch(nullptr, nullptr, 2, params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(SenseVoiceRun, BatchWarnsForEachLongUtterance) {
  TempDir dir;
  const Loaded l = open_model(dir, rigged());
  ASSERT_TRUE(l.session);
  const std::vector<float> shorter = test_audio(kOneSecond, 1), longer = test_audio(31 * kOneSecond, 2);
  LogCapture log;
  ASSERT_EQ(run_batch_checked(l.session.get(), {&shorter, &longer}, default_run_params()), TRANSCRIBE_OK);
  EXPECT_TRUE(log.has(2,
                      "sensevoice run: utterance 1: audio is 31.0 s, beyond the ~30 s window this model was "
                      "trained on; accuracy may degrade and memory use grows quadratically. Split long audio into "
                      "<=30 s segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms."))
      << log.joined();
  EXPECT_EQ(log.count_containing("beyond the ~30 s window"), 1);
  const auto& s = as_sensevoice(l.session.get());
  ASSERT_EQ(s.batch_records.size(), 2u);
  EXPECT_EQ(s.batch_records[1].text, "hello");
  EXPECT_EQ(s.batch_records[1].segments[0].t1_ms, 31000);
}

TEST(SenseVoiceRun, DumpsNameEveryStage) {
  TempDir dumps;
  TempDir dir;
  transcribe::detail::reset_dump_state_for_testing();
  {
    ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    const Loaded l = open_model(dir, Geometry{});
    ASSERT_TRUE(l.session);
    const std::vector<float> a = test_audio(kOneSecond, 1), b = test_audio(8000, 2);
    ASSERT_EQ(run_audio(l, a), TRANSCRIBE_OK);
    ASSERT_EQ(run_batch_checked(l.session.get(), {&a, &b}, default_run_params()), TRANSCRIBE_OK);
  }
  transcribe::detail::reset_dump_state_for_testing();
  const char* const names[] = {"frontend.in",
                               "frontend.fbank.lfr.cmvn.out",
                               "enc.prefix.lid_emb",
                               "enc.prefix.event_emo_emb",
                               "enc.prefix.textnorm_emb",
                               "enc.input.with_prefix",
                               "enc.embed.out",
                               "enc.encoders0.0.out",
                               "enc.encoders.0.out",
                               "enc.encoders.1.out",
                               "enc.after_norm.out",
                               "enc.tp_encoders.0.out",
                               "enc.tp_encoders.1.out",
                               "enc.tp_norm.out",
                               "ctc.logits.raw",
                               "ctc.log_probs",
                               "ctc.log_probs.b0",
                               "ctc.log_probs.b1"};
  for (const char* name : names) {
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
  }
}

}  // namespace
}  // namespace sensevoice_test
