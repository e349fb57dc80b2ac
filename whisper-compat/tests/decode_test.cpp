// whisper_full on tiny random-weight models: the same greedy text as the engine's own decoder,
// thread-count independence, segment and token times, and the decoding strategies, fallback and
// quality checks on scripted logits.

#include "whisper-compat/detail/context.h"
#include "whisper-compat/tests/compat_fixture.h"

#include "speech-engine/families/whisper/whisper_model.h"
#include "speech-engine/families/whisper/whisper_run_ext.h"
#include "speech-engine/include/transcribe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace compat_test {
namespace {

using transcribe::testing::TempDir;

constexpr float kInf = std::numeric_limits<float>::infinity();

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\n");
  const auto last = text.find_last_not_of(" \t\n");
  // Text of nothing but blanks has no first position, and substr would throw on npos, so that case
  // returns an empty string.
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Joins the segment texts in order and trims the ends, so that a leading space on either side does
// not decide a comparison with the engine's text.
std::string full_text(whisper_context* ctx) {
  std::string text;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    text += whisper_full_get_segment_text(ctx, i);
  }
  return trimmed(text);
}

// Unlike full_text this also lists tokens that show no text, such as timestamps and the end token.
// The equivalence test counts on that difference.
std::vector<whisper_token> all_tokens(whisper_context* ctx) {
  std::vector<whisper_token> ids;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    for (int j = 0; j < whisper_full_n_tokens(ctx, i); ++j) {
      ids.push_back(whisper_full_get_token_id(ctx, i, j));
    }
  }
  return ids;
}

// The ids spelled by a text of this vocabulary: letters, "[id]" names and the angle-bracket pieces.
std::vector<std::string> pieces(const std::string& text) {
  // Characters that fit none of the three forms, spaces among them, are passed over: "a[300] b"
  // gives a, [300] and b. The regex is static so that it is compiled once.
  static const std::regex piece(R"(\[\d+\]|<\|[a-z]+\|>|[a-z])");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), piece); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

struct EngineRun {
  transcribe_status status = TRANSCRIBE_OK;
  std::string text;
};

// The engine's own decoder on the file: greedy, no fallback, no silence skipping, no timestamps.
EngineRun engine_transcribe(const std::string& path, const std::vector<float>& audio, const char* language,
                            const char* prompt, int threads) {
  EngineRun out;
  transcribe_model* model = nullptr;
  out.status = transcribe_model_load_file(path.c_str(), nullptr, &model);
  // No session exists yet at this point, so there is nothing to free and the text stays empty.
  if (out.status != TRANSCRIBE_OK) {
    return out;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  out.status = transcribe_session_init(model, &sp, &session);
  if (out.status == TRANSCRIBE_OK) {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    // A zero increment leaves the single attempt at temperature 0. A probability cannot exceed 1,
    // so with that threshold no window is dropped as silence. greedy_params sets the same two
    // values for the other decoder.
    ext.temperature_increment = 0.0f;
    ext.no_speech_threshold = 1.0f;
    ext.initial_prompt = prompt;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    rp.language = language;
    // The run parameters hold a pointer to the local ext, so both must stay in scope until
    // transcribe_run returns.
    rp.ext = &ext;
    out.status = transcribe_run(session, audio.data(), static_cast<std::int32_t>(audio.size()), &rp);
    // Copied into a std::string here, while the session that produced the text is still alive.
    out.text = transcribe_result_text(session);
  }
  // The session goes before the model it was made from.
  transcribe_session_free(session);
  transcribe_model_free(model);
  return out;
}

// Counterpart of engine_transcribe: one greedy pass at temperature 0, without timestamps, fallback
// or silence skipping. The record stores the language and prompt pointers as they are, so the
// caller's strings must live until whisper_full returns.
whisper_full_params greedy_params(const char* language, const char* prompt, int threads) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.no_timestamps = true;
  p.temperature_inc = 0.0f;
  p.no_speech_thold = 1.0f;
  p.print_progress = false;
  p.language = language;
  p.initial_prompt = prompt;
  // Without a prompt the budget is zero, which also keeps text of an earlier window or call out of
  // the decoder. With a prompt it has to be above zero, because a zero budget drops the prompt
  // too.
  p.n_max_text_ctx = prompt != nullptr ? 16384 : 0;
  p.n_threads = threads;
  return p;
}

// A tiny model on which both decoders meet the same rules: ids the engine always suppresses and
// the control ids can never win (zero rows), and language rows stay small but ordered.
test_whisper::TinyWhisper comparable_model(std::int32_t n_vocab, std::uint32_t seed, const std::string& probe_path,
                                           const TempDir& dir) {
  test_whisper::TinyWhisper model = tiny_model(n_vocab, seed);
  // The model is written and loaded once just to learn which ids the engine suppresses. The file
  // written here still has the unedited weights, so callers must write the returned model again.
  write_model(dir, model, probe_path);
  transcribe_model* engine = nullptr;
  if (transcribe_model_load_file(dir.file(probe_path).c_str(), nullptr, &engine) != TRANSCRIBE_OK) {
    throw std::runtime_error("the engine refuses the tiny model");
  }
  const auto* whisper = dynamic_cast<transcribe::whisper::WhisperModel*>(engine);
  // Copied, because the list belongs to the engine model that is freed on the next line.
  const std::vector<std::int32_t> suppressed = whisper->hparams.suppress_tokens;
  transcribe_model_free(engine);
  for (std::int32_t id : suppressed) {
    // The embedding row is also the output row, so a zero row gives a logit of exactly 0 whatever
    // the decoder state is.
    scale_row(model, id, 0.0f);
  }
  const bool multilingual = n_vocab >= 51865;
  const std::int32_t eot = multilingual ? 50257 : 50256;
  const std::int32_t sot = eot + 1;
  const std::int32_t beg = multilingual ? 50364 : 50363;
  for (std::int32_t id = sot; id < beg; ++id) {
    // For 51865 entries this selects 50259 to 50357: the ids after the start token and before the
    // six task and control ids that end at the first timestamp. One small positive factor for all
    // of them keeps their order, which language detection needs; zero rows would leave it with
    // ties.
    const bool language = multilingual && id > sot && id < sot + 100 && id < beg - 6;
    scale_row(model, id, language ? 0.01f : 0.0f);
  }
  return model;
}

struct EquivalenceCase {
  const char* name;
  std::int32_t n_vocab;
  const char* language;  // null: detected
  const char* prompt;
};

class GreedyEquivalence : public ::testing::TestWithParam<EquivalenceCase> {};

// Runs the engine twice. The first run shows which tokens it picks, the second uses a model edited
// to end at one of them, and the text of that second run is what whisper_full must reproduce.
TEST_P(GreedyEquivalence, SameTextAsTheEngineForOneAndFourThreads) {
  const EquivalenceCase& c = GetParam();
  TempDir dir;
  const std::vector<float> audio = tones(3 * 16000);
  test_whisper::TinyWhisper model = comparable_model(c.n_vocab, 11, "probe.bin", dir);
  // A random model hardly ever ends by itself: end-of-text is made the likelier twin of a token
  // the engine picks a few steps in, so both decoders stop there if they agree up to it.
  const std::string base_path = write_model(dir, model, "base.bin");
  const EngineRun first = engine_transcribe(base_path, audio, c.language, c.prompt, 1);
  ASSERT_EQ(first.status, TRANSCRIBE_OK);
  const std::vector<std::string> chosen = pieces(first.text);
  // With fewer than two pieces the edited model could not produce a run that is visibly shorter.
  ASSERT_GE(chosen.size(), 2u) << first.text;
  auto id_of = [](const std::string& piece) {
    // "[300]" gives 300, as stoi stops at the closing bracket, and "c" gives 2. Angle-bracket
    // pieces give -1, which the search below skips.
    return piece.front() == '[' ? std::stoi(piece.substr(1)) : piece.size() == 1 ? piece[0] - 'a' : -1;
  };
  // The first piece that is new at its step; a run that repeats one piece ends at its second step.
  std::int32_t twin = id_of(chosen[0]);
  // find searches the pieces before k and returns position k itself when none of them is equal.
  // For a, a, c the loop passes over the second a and settles on c.
  for (std::size_t k = 1; k < chosen.size(); ++k) {
    if (id_of(chosen[k]) >= 0 && std::find(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(k),
                                           chosen[k]) == chosen.begin() + static_cast<std::ptrdiff_t>(k)) {
      twin = id_of(chosen[k]);
      break;
    }
  }
  ASSERT_GE(twin, 0) << first.text;
  const std::int32_t eot = c.n_vocab >= 51865 ? 50257 : 50256;
  // The end token's logit becomes 1.001 times that of its twin. Where the twin would win with 5.0
  // the end token gets 5.005, and it stays just behind wherever the twin is not the favourite.
  copy_row(model, eot, twin, 1.001f);
  const std::string path = write_model(dir, model, "ending.bin");
  const EngineRun engine = engine_transcribe(path, audio, c.language, c.prompt, 1);
  ASSERT_EQ(engine.status, TRANSCRIBE_OK);
  // Guards the comparison: if the edit had no effect, both decoders might merely run to their
  // token limit.
  ASSERT_LT(pieces(engine.text).size(), chosen.size()) << "end-of-text did not end the engine's run";
  ContextPtr ctx = load(path);
  ASSERT_NE(ctx, nullptr);
  // Both runs share one context, so the second also shows that nothing left over from the first
  // changes the text.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    // The engine puts a space before the prompt it is given; this layer tokenizes exactly what it gets.
    const std::string prompt = c.prompt == nullptr ? "" : " " + std::string(c.prompt);
    const whisper_full_params p = greedy_params(c.language, c.prompt == nullptr ? nullptr : prompt.c_str(), threads);
    ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
    EXPECT_EQ(full_text(ctx.get()), trimmed(engine.text));
    const std::vector<whisper_token> ids = all_tokens(ctx.get());
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), eot) << "a no-timestamps window keeps its end token";
    // The end token has an id but no text, hence one token more than there are pieces.
    EXPECT_EQ(pieces(full_text(ctx.get())).size() + 1, ids.size());
  }
}

// The case name becomes part of the test name, so it has to stay within letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, GreedyEquivalence,
                         ::testing::Values(EquivalenceCase{"english_only", 51864, "en", nullptr},
                                           EquivalenceCase{"given_language", 51865, "de", nullptr},
                                           EquivalenceCase{"detected_language", 51865, nullptr, nullptr},
                                           EquivalenceCase{"with_prompt", 51864, "en", "hello"}),
                         [](const ::testing::TestParamInfo<EquivalenceCase>& info) {
                           return std::string(info.param.name);
                         });

// The thread pool holds at most GGML_MAX_N_THREADS threads and aborts the process past that: a
// larger count is cut to it, and the text is the one a single thread gives.
TEST(WhisperFull, ThreadCountsPastThePoolLimitAreCut) {
  TempDir dir;
  ContextPtr ctx = load(write_model(dir, tiny_model(51864, 23), "tiny.bin"));
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> audio = tones(16000);
  auto text_with = [&](int threads) {
    // One segment of a few tokens is enough to use the pool and keeps runs with very many threads
    // short.
    whisper_full_params p = greedy_params("en", nullptr, threads);
    p.single_segment = true;
    p.max_tokens = 4;  // every step wakes all the threads
    EXPECT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0) << threads;
    return full_text(ctx.get());
  };
  const std::string one = text_with(1);
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(text_with(GGML_MAX_N_THREADS + 1), one);
  EXPECT_EQ(text_with(100000), one);
  // Detection takes its own thread count and needs the same cut. The two results are compared with
  // each other, since the point is independence from the count and not a particular language.
  EXPECT_EQ(whisper_lang_auto_detect(ctx.get(), 0, 100000, nullptr),
            whisper_lang_auto_detect(ctx.get(), 0, 1, nullptr));
}

TEST(WhisperFull, TokenTimesStayInsideTheirSegments) {
  TempDir dir;
  ContextPtr ctx = load(write_model(dir, tiny_model(51864, 21), "tiny.bin"));
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> audio = tones(5 * 16000);
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // Without fallback there is a single pass at temperature 0, so the result does not depend on
  // sampling.
  p.temperature_inc = 0.0f;
  p.token_timestamps = true;
  p.print_progress = false;
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_GT(whisper_full_n_segments(ctx.get()), 0);
  for (int i = 0; i < whisper_full_n_segments(ctx.get()); ++i) {
    const std::int64_t t0 = whisper_full_get_segment_t0(ctx.get(), i);
    const std::int64_t t1 = whisper_full_get_segment_t1(ctx.get(), i);
    ASSERT_LE(t0, t1);
    // Starting from the segment's own start also keeps the first token inside it. Starts may be
    // equal but must not go back. Ends are checked against the segment's end, not against the next
    // token.
    std::int64_t previous = t0;
    for (int j = 0; j < whisper_full_n_tokens(ctx.get(), i); ++j) {
      const whisper_token_data d = whisper_full_get_token_data(ctx.get(), i, j);
      EXPECT_GE(d.t0, previous) << "segment " << i << " token " << j;
      EXPECT_LE(d.t0, d.t1);
      EXPECT_LE(d.t1, t1);
      previous = d.t0;
    }
  }
}

// Logits written by a test: each decoder follows a script from the tokens it has so far.
struct Script {
  // Tokens so far (as text, one letter or "<e>" for the end, "<t50>" for a timestamp) → next
  // choices with their probabilities.
  std::map<std::vector<whisper_token>, std::vector<std::pair<whisper_token, float>>> next;
  // Minus infinity makes the no-speech probability 0. A value of 10 against the one rival logit of
  // 0 gives e^10 / (e^10 + 1), about 0.99995.
  float no_speech_logit = -kInf;
  int first_steps = 0;  // calls for a decoder with no token yet: one per decoder and attempt

  // The hook keeps plain pointers to this script and to the context. The script must therefore
  // outlive each run on that context, or another script must be installed before the next run.
  void install(whisper_context* ctx) {
    ctx->state->logits_override = [this, ctx](int decoder, const std::vector<whisper_token>& tokens, float* row) {
      // A negative decoder number marks the no-speech query, which is answered apart from the
      // scripted steps and does not count as one.
      if (decoder < 0) {
        row[whisper_token_nosp(ctx)] = no_speech_logit;
        row[0] = 0.0f;
        return;
      }
      if (tokens.empty()) {
        ++first_steps;
      }
      // The whole token list has to match, timestamps included. Any sequence the script does not
      // list gets the end token, so a script needs no entries for the paths it does not care
      // about.
      auto it = next.find(tokens);
      if (it == next.end()) {
        row[whisper_token_eot(ctx)] = 0.0f;
        return;
      }
      for (const auto& [id, p] : it->second) {
        // The softmax undoes the logarithm and rescales to a sum of 1: 0.7 and 0.2 come out as
        // 0.778 and 0.222. Probabilities in a script therefore need not add up to 1.
        row[id] = std::log(p);
      }
    };
  }
};

// Letters are numbered from a = 0, so w is 22 and x is 23. The end id holds for the 51864-entry
// vocabulary that the fixture loads.
constexpr whisper_token kA = 0, kB = 1, kC = 2, kW = 22, kX = 23, kEot = 50256;

whisper_full_params scripted_params(whisper_sampling_strategy strategy) {
  // Fallback keeps its default here, so a test that wants a single attempt has to set
  // temperature_inc to 0 itself.
  whisper_full_params p = whisper_full_default_params(strategy);
  p.no_timestamps = true;
  p.print_progress = false;
  p.n_threads = 1;
  return p;
}

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    // The weights hardly matter, as the scripts replace the logits; the model supplies the
    // vocabulary and the shapes.
    ctx_ = load(write_model(dir_, tiny_model(51864, 5), "tiny.bin"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
    // context without checking it again.
    ASSERT_NE(ctx_, nullptr);
  }
  int run(Script& script, const whisper_full_params& p) {
    // Installed anew on each run, which lets one test switch between several scripts on the same
    // context.
    script.install(ctx_.get());
    return whisper_full(ctx_.get(), p, audio_.data(), static_cast<int>(audio_.size()));
  }
  // Declared before the context, so the directory is destroyed after it.
  TempDir dir_;
  ContextPtr ctx_;
  std::vector<float> audio_ = tones(2 * 16000);
};

TEST_F(Scripted, BeamKeepsTheBestSumAndPatienceDecidesWhenItStops) {
  // Greedy takes the likelier first token; the beam finds the better whole sequence.
  Script best_sum;
  // Greedy takes a and then x, worth 0.6 * 0.34 = 0.204. The path b, w is worth 0.4 * 0.95 = 0.38,
  // but a decoder finds it only if it keeps b alive after the first step.
  best_sum.next = {{{}, {{kA, 0.6f}, {kB, 0.4f}}},
                   {{kA}, {{kX, 0.34f}, {kC, 0.33f}, {kW, 0.33f}}},
                   {{kB}, {{kW, 0.95f}, {kC, 0.05f}}}};
  // One beam ends early with a lower average; the other ends one step later with a higher one.
  Script early_end;
  // The sums are ln 0.55 = -0.60 for a and ln 0.45 = -0.80 for bc. Spread over two and three
  // tokens, end included, that is -0.30 and -0.27, so bc wins once both have finished.
  early_end.next = {{{}, {{kA, 0.55f}, {kB, 0.45f}}}, {{kA}, {{kEot, 1.0f}}}, {{kB}, {{kC, 1.0f}}}};
  struct Case {
    const char* name;
    Script* script;
    whisper_sampling_strategy strategy;
    int beam_size;
    float patience;
    const char* text;
  };
  // Patience times beam size is the number of finished sequences to wait for. With two beams, 0.5
  // asks for one and accepts a, while 1.0 asks for two and lets bc finish. The value -1 behaves
  // like 1.0.
  const Case cases[] = {
      {"greedy", &best_sum, WHISPER_SAMPLING_GREEDY, -1, -1.0f, "ax"},
      {"beam of one is greedy", &best_sum, WHISPER_SAMPLING_BEAM_SEARCH, 1, -1.0f, "ax"},
      {"beam of two", &best_sum, WHISPER_SAMPLING_BEAM_SEARCH, 2, -1.0f, "bw"},
      {"waits for every beam", &early_end, WHISPER_SAMPLING_BEAM_SEARCH, 2, -1.0f, "bc"},
      {"patience stops at the first end", &early_end, WHISPER_SAMPLING_BEAM_SEARCH, 2, 0.5f, "a"},
      {"patience of one waits", &early_end, WHISPER_SAMPLING_BEAM_SEARCH, 2, 1.0f, "bc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    whisper_full_params p = scripted_params(c.strategy);
    // Keeps a retry at a higher temperature from replacing the result of the strategy under test.
    p.temperature_inc = 0.0f;
    p.beam_search.beam_size = c.beam_size;
    p.beam_search.patience = c.patience;
    ASSERT_EQ(run(*c.script, p), 0);
    EXPECT_EQ(full_text(ctx_.get()), c.text);
  }
}

TEST_F(Scripted, FallbackAndTheQualityChecks) {
  Script clean;  // confident, varied, short
  clean.next = {{{}, {{kA, 0.99f}}}, {{kA}, {{kB, 0.99f}}}, {{kA, kB}, {{kEot, 0.99f}}}};
  Script repeating;  // forty times the same token: the repetition test fails it
  // The prefixes of 0 to 39 letters each lead to one more a. The list of forty is not scripted, so
  // the sequence ends there.
  for (std::vector<whisper_token> prefix; prefix.size() < 40; prefix.push_back(kA)) {
    repeating.next[prefix] = {{kA, 0.999f}};
  }
  // Eight equally likely choices at two steps: an average log-probability of 2/3 log(1/8), at
  // every temperature.
  auto even = [](whisper_token first) {
    std::vector<std::pair<whisper_token, float>> choices{{first, 0.125f}};
    for (whisper_token id = 3; id < 10; ++id) {
      choices.emplace_back(id, 0.125f);
    }
    return choices;
  };
  // Sampling cannot rescue this script. If a retry draws one of the ids 3 to 9 first, the sequence
  // ends at once with an average of ln(1/8) / 2 = -1.04; after a it is 2/3 ln(1/8) = -1.39. Both
  // stay below the default gate of -1.0.
  Script unsure;
  unsure.next = {{{}, even(kA)}, {{kA}, even(kB)}, {{kA, kB}, {{kEot, 1.0f}}}};
  Script unsure_silent = unsure;
  unsure_silent.no_speech_logit = 10.0f;
  Script clean_silent = clean;
  clean_silent.no_speech_logit = 10.0f;
  struct Case {
    const char* name;
    Script* script;
    float temperature_inc;
    float logprob_thold;
    int attempts;  // first steps seen: one per decoder and attempt (best_of 2 above zero)
    int n_segments;
    int fail_h;
  };
  // Steps of 0.2 give the temperatures 0 to 1.0: one decoder at 0, then two at each of five more,
  // 11 in all. When every attempt fails the last text is still kept, hence one segment. Only the
  // repetition test adds to n_fail_h. A likely silence drops the window without a retry, but just
  // when the average log-probability is below its gate as well.
  const Case cases[] = {
      {"accepted at once", &clean, 0.2f, -1.0f, 1, 1, 0},
      {"repetition tries every temperature", &repeating, 0.2f, -1.0f, 1 + 5 * 2, 1, 1 + 5 * 2},
      {"repetition without fallback", &repeating, 0.0f, -1.0f, 1, 1, 1},
      {"low confidence falls back", &unsure, 0.2f, -1.0f, 1 + 5 * 2, 1, 0},
      {"low confidence under a lower gate", &unsure, 0.2f, -2.5f, 1, 1, 0},
      {"no speech and low confidence: silent window", &unsure_silent, 0.2f, -1.0f, 1, 0, 0},
      {"no speech but confident text is kept", &clean_silent, 0.2f, -1.0f, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a script, so the count has to start from zero for each.
    c.script->first_steps = 0;
    whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 2;
    p.temperature_inc = c.temperature_inc;
    p.logprob_thold = c.logprob_thold;
    ASSERT_EQ(run(*c.script, p), 0);
    EXPECT_EQ(c.script->first_steps, c.attempts);
    EXPECT_EQ(whisper_full_n_segments(ctx_.get()), c.n_segments);
    // The expected counts go from 11 to 1 on the same context, so the counter must start afresh
    // with each whisper_full call.
    EXPECT_EQ(ctx_->state->timings.n_fail_h, c.fail_h);
  }
}

TEST_F(Scripted, TimestampsCutSegmentsAndTimeTheirTokens) {
  const whisper_token beg = whisper_token_beg(ctx_.get());
  Script script;
  // One timestamp step is 0.02 s, so beg + 50 is 1.00 s, or 100 ticks of 10 ms. It occurs twice:
  // the first closes the segment "ab", the second opens the one with "c".
  const std::vector<whisper_token> order = {beg, kA, kB, beg + 50, beg + 50, kC, beg + 100, kEot};
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The first i tokens lead to token i, which turns the flat list into a script with exactly one
    // path.
    script.next[std::vector<whisper_token>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i))] = {
        {order[i], 0.99f}};
  }
  whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
  p.no_timestamps = false;
  p.token_timestamps = true;
  ASSERT_EQ(run(script, p), 0);
  ASSERT_EQ(whisper_full_n_segments(ctx_.get()), 2);
  EXPECT_STREQ(whisper_full_get_segment_text(ctx_.get(), 0), "ab");
  EXPECT_EQ(whisper_full_get_segment_t0(ctx_.get(), 0), 0);
  EXPECT_EQ(whisper_full_get_segment_t1(ctx_.get(), 0), 100);
  EXPECT_STREQ(whisper_full_get_segment_text(ctx_.get(), 1), "c");
  EXPECT_EQ(whisper_full_get_segment_t0(ctx_.get(), 1), 100);
  EXPECT_EQ(whisper_full_get_segment_t1(ctx_.get(), 1), 200);
  // The first segment lists the opening and the closing timestamp, the second its own close.
  ASSERT_EQ(whisper_full_n_tokens(ctx_.get(), 0), 4);
  EXPECT_EQ(whisper_full_get_token_id(ctx_.get(), 0, 0), beg);
  EXPECT_EQ(whisper_full_get_token_id(ctx_.get(), 0, 3), beg + 50);
  ASSERT_EQ(whisper_full_n_tokens(ctx_.get(), 1), 2);
  EXPECT_EQ(whisper_full_get_token_id(ctx_.get(), 1, 1), beg + 100);
  const whisper_token_data last = whisper_full_get_token_data(ctx_.get(), 0, 3);
  // A timestamp token marks a moment, so its start and end are the same tick.
  EXPECT_EQ(last.t0, 100);
  EXPECT_EQ(last.t1, 100);
  // The script says 0.99, but as the single choice it becomes 1 after the softmax.
  EXPECT_NEAR(whisper_full_get_token_p(ctx_.get(), 0, 1), 1.0f, 1e-6f);
}

// A per-segment limit of three tokens: the segment ends at step index 3 in every mode. With
// timestamps on, text is barred from that step, so the closing timestamp is the fourth token;
// without them, or as a single segment, the fourth sampled token is kept.
TEST_F(Scripted, MaxTokensEndsTheSegmentInEveryMode) {
  const whisper_token beg = whisper_token_beg(ctx_.get());
  // Ten text tokens a b c a b c ... then the end, each text step also offering 1.00 s.
  auto scripted = [&](bool opening_timestamp) {
    Script script;
    std::vector<whisper_token> prefix;
    if (opening_timestamp) {
      script.next[prefix] = {{beg, 0.99f}};
      prefix.push_back(beg);
    }
    for (int k = 0; k < 10; ++k) {
      const whisper_token id = static_cast<whisper_token>(k % 3);
      // The timestamp loses to the letter at each step where both are allowed. Once the limit bars
      // text it is the choice left, which makes the moment of the limit visible in the tokens.
      script.next[prefix] = {{id, 0.9f}, {beg + 50, 0.1f}};
      prefix.push_back(id);
    }
    script.next[prefix] = {{kEot, 0.99f}};
    return script;
  };
  struct Case {
    const char* name;
    bool no_timestamps;
    bool single_segment;
    int max_tokens;
    const char* text;
    std::vector<whisper_token> first_segment;  // its tokens
  };
  // The opening timestamp counts toward the limit as step 0. With it the closing timestamp comes
  // after two letters, a and b; in single-segment mode the fourth token is the letter c instead.
  const Case cases[] = {
      {"no limit", true, false, 0, "abcabcabca", {kA, kB, kC, kA, kB, kC, kA, kB, kC, kA, kEot}},
      {"without timestamps", true, false, 3, "abca", {kA, kB, kC, kA}},
      {"single segment", false, true, 3, "abc", {beg, kA, kB, kC}},
      {"timestamps close the segment", false, false, 3, "ab", {beg, kA, kB, beg + 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = scripted(!c.no_timestamps);
    whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
    p.temperature_inc = 0.0f;
    p.no_timestamps = c.no_timestamps;
    p.single_segment = c.single_segment;
    p.max_tokens = c.max_tokens;
    ASSERT_EQ(run(script, p), 0);
    ASSERT_EQ(whisper_full_n_segments(ctx_.get()), 1);
    EXPECT_EQ(full_text(ctx_.get()), c.text);
    std::vector<whisper_token> ids;
    for (int j = 0; j < whisper_full_n_tokens(ctx_.get(), 0); ++j) {
      ids.push_back(whisper_full_get_token_id(ctx_.get(), 0, j));
    }
    EXPECT_EQ(ids, c.first_segment);
  }
}

TEST_F(Scripted, TokenEdgesFollowTheTimestampProbabilitiesAndTheAudioEnergy) {
  // "abc" from 0 to 2 s. While "b" is chosen the timestamp 1.20 s holds the rest of the mass
  // (ptsum 0.22, pt 1), which puts b's start there when ptsum passes the threshold. The rest of
  // the boundaries split by text weight (one per letter).
  const whisper_token beg = whisper_token_beg(ctx_.get());
  Script script;
  // beg + 60 is 1.20 s and beg + 100 is 2.00 s. The timestamp beside b is never chosen; it only
  // lends its probability to the estimate of where b starts.
  script.next = {{{}, {{beg, 1.0f}}},
                 {{beg}, {{kA, 1.0f}}},
                 {{beg, kA}, {{kB, 0.7f}, {beg + 60, 0.2f}}},
                 {{beg, kA, kB}, {{kC, 1.0f}}},
                 {{beg, kA, kB, kC}, {{beg + 100, 1.0f}}}};
  // Bursts of a steady level over 0.30-0.60 s and 1.20-1.80 s, silence elsewhere. Each text token
  // is loud where its envelope (mean level within 32 samples) passes half its local mean: for "a"
  // [0, 1.2 s] that is from sample 4775 to 9624, i.e. ticks 30 to 60, although its end touches the
  // second burst; "c" is quiet after 28811 (tick 180). "b" starts in loud audio after quiet, so its
  // start stays.
  std::vector<float> bursts(2 * 16000, 0.0f);
  // A tick is 160 samples: 4800 and 9600 are ticks 30 and 60, 19200 and 28800 are ticks 120 and
  // 180.
  std::fill(bursts.begin() + 4800, bursts.begin() + 9600, 0.5f);
  std::fill(bursts.begin() + 19200, bursts.begin() + 28800, 0.5f);
  const std::vector<float> steady(2 * 16000, 0.5f);
  struct Case {
    const char* name;
    const std::vector<float>* audio;
    float thold_ptsum;
    std::int64_t times[3][2];  // a, b, c
  };
  // In the first row b is pinned at 120, and b and c share the 80 ticks left, 40 each. In the last
  // row b is estimated at 66, in silence, and moves forward to the burst at 120 but keeps its end
  // at 133.
  const Case cases[] = {
      {"steady audio keeps the estimate", &steady, 0.01f, {{0, 120}, {120, 160}, {160, 200}}},
      {"edges move onto the bursts", &bursts, 0.01f, {{30, 60}, {120, 160}, {160, 180}}},
      // Without the timestamp, thirds of 200 ticks: 66 and 133; "b" then starts in silence.
      {"mass under the threshold, steady", &steady, 0.5f, {{0, 66}, {66, 133}, {133, 200}}},
      {"mass under the threshold, bursts", &bursts, 0.5f, {{30, 60}, {120, 133}, {133, 180}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio_ = *c.audio;
    whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
    p.no_timestamps = false;
    p.token_timestamps = true;
    // b's timestamp mass is 0.222, so a threshold of 0.01 accepts the timestamp and 0.5 ignores
    // it.
    p.thold_ptsum = c.thold_ptsum;
    ASSERT_EQ(run(script, p), 0);
    ASSERT_EQ(whisper_full_n_segments(ctx_.get()), 1);
    ASSERT_EQ(whisper_full_n_tokens(ctx_.get(), 0), 5);
    EXPECT_EQ(whisper_full_get_segment_t1(ctx_.get(), 0), 200);
    const whisper_token_data b = whisper_full_get_token_data(ctx_.get(), 0, 2);
    EXPECT_EQ(b.tid, beg + 60);
    EXPECT_NEAR(b.ptsum, 0.2f / 0.9f, 1e-5f);
    for (int k = 0; k < 3; ++k) {
      // Token 0 is the opening timestamp, so the letters sit at 1 to 3 and the closing timestamp
      // at 4.
      const whisper_token_data token = whisper_full_get_token_data(ctx_.get(), 0, k + 1);
      EXPECT_EQ(token.t0, c.times[k][0]) << "token " << k;
      EXPECT_EQ(token.t1, c.times[k][1]) << "token " << k;
    }
    const whisper_token_data close = whisper_full_get_token_data(ctx_.get(), 0, 4);
    EXPECT_EQ(close.t0, 200);
    EXPECT_EQ(close.t1, 200);
  }
  // Wrapping at one character cuts at the moved starts: "b" at 1.20 s, not at the 0.66 s of the
  // text-weight split.
  audio_ = bursts;
  whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
  p.no_timestamps = false;
  p.token_timestamps = true;
  p.thold_ptsum = 0.5f;
  p.max_len = 1;
  ASSERT_EQ(run(script, p), 0);
  ASSERT_EQ(whisper_full_n_segments(ctx_.get()), 3);
  // A part runs to the start of the next token, so a lasts until 120 although its own sound ends
  // at 60. The last part ends with the segment at 200, not with c at 180.
  const std::int64_t parts[3][2] = {{0, 120}, {120, 133}, {133, 200}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(whisper_full_get_segment_t0(ctx_.get(), i), parts[i][0]) << "part " << i;
    EXPECT_EQ(whisper_full_get_segment_t1(ctx_.get(), i), parts[i][1]) << "part " << i;
  }
}

TEST_F(Scripted, CallbacksSeeSegmentsAndAbortStops) {
  Script script;
  script.next = {{{}, {{kA, 0.99f}}}, {{kA}, {{kEot, 0.99f}}}};
  // The callbacks become plain C function pointers and cannot capture, so what they count and read
  // travels through the user pointer.
  struct Seen {
    int segments = 0;
    int progress_calls = 0;
    bool abort = false;
  } seen;
  whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
  p.new_segment_callback = [](whisper_context*, whisper_state*, int n_new, void* user) {
    static_cast<Seen*>(user)->segments += n_new;
  };
  p.new_segment_callback_user_data = &seen;
  p.progress_callback = [](whisper_context*, whisper_state*, int, void* user) {
    static_cast<Seen*>(user)->progress_calls += 1;
  };
  p.progress_callback_user_data = &seen;
  ASSERT_EQ(run(script, p), 0);
  EXPECT_EQ(seen.segments, 1);
  // Just a lower bound, as the number of progress reports is not fixed by this test.
  EXPECT_GE(seen.progress_calls, 2);
  p.abort_callback = [](void* user) { return static_cast<Seen*>(user)->abort; };
  p.abort_callback_user_data = &seen;
  seen.abort = true;
  EXPECT_EQ(run(script, p), -6);
  // The abort flag is still set, so the callback has to be removed before the next check can reach
  // the encoder callback.
  p.abort_callback = nullptr;
  // Refusing at the encoder ends the run early but counts as success with no segments, whereas an
  // abort is reported as -6.
  p.encoder_begin_callback = [](whisper_context*, whisper_state*, void*) { return false; };
  EXPECT_EQ(run(script, p), 0);
  EXPECT_EQ(whisper_full_n_segments(ctx_.get()), 0);
}

TEST_F(Scripted, RefusedRequests) {
  Script script;
  whisper_full_params p = scripted_params(WHISPER_SAMPLING_BEAM_SEARCH);
  // Nine beams are one more than the eight decoders a state can hold.
  p.beam_search.beam_size = 9;
  EXPECT_EQ(run(script, p), -4);
  p = scripted_params(WHISPER_SAMPLING_GREEDY);
  // One position more than the 1500 the model's encoder has.
  p.audio_ctx = 1501;
  EXPECT_EQ(run(script, p), -5);
  // 800 samples are 50 ms. Audio this short is no error: the call succeeds and leaves no segments.
  const std::vector<float> short_audio(800, 0.1f);
  p = scripted_params(WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(whisper_full(ctx_.get(), p, short_audio.data(), static_cast<int>(short_audio.size())), 0);
  EXPECT_EQ(whisper_full_n_segments(ctx_.get()), 0);
}

TEST(WhisperFull, DetectLanguageStopsAfterDetection) {
  TempDir dir;
  ContextPtr ctx = load(write_model(dir, tiny_model(51865, 4), "multi.bin"));
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> audio = tones(16000);
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.detect_language = true;
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0);
  // One slot for each language id from 0 to 99.
  std::vector<float> probs(100);
  // Works on the audio left in the context by the call above, so it has to find the same language.
  const int id = whisper_lang_auto_detect(ctx.get(), 0, 1, probs.data());
  EXPECT_EQ(id, whisper_full_lang_id(ctx.get()));
  double sum = 0.0;
  for (float v : probs) {
    sum += v;
    EXPECT_LE(v, probs[static_cast<std::size_t>(id)]);
  }
  EXPECT_NEAR(sum, 1.0, 1e-4);
  // A negative offset and one past the end of the audio (60000 ms into one second) have separate
  // error codes.
  EXPECT_EQ(whisper_lang_auto_detect(ctx.get(), -10, 1, nullptr), -1);
  EXPECT_EQ(whisper_lang_auto_detect(ctx.get(), 60000, 1, nullptr), -2);
}

}  // namespace
}  // namespace compat_test

namespace compat_test {
namespace {

TEST(WhisperFull, ShortEncoderWindowInSingleSegmentMode) {
  TempDir dir;
  // A text context of 64 allows 64 / 2 - 4 = 28 tokens in a window, which keeps the run short.
  ContextPtr ctx = load(write_model(dir, tiny_model(51864, 17, 64), "tiny.bin"));
  ASSERT_NE(ctx, nullptr);
  whisper_state* state = whisper_init_state(ctx.get());
  ASSERT_NE(state, nullptr);
  const std::vector<float> audio = tones(5 * 16000);
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // At 20 ms a position, 768 positions reach 15.36 s, enough for the five seconds of audio.
  p.audio_ctx = 768;
  p.single_segment = true;
  p.no_timestamps = true;
  p.temperature_inc = 0.0f;
  p.print_progress = false;
  ASSERT_EQ(whisper_full_with_state(ctx.get(), state, p, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_EQ(whisper_full_n_segments_from_state(state), 1);
  // The end is that of the full 30 s window in ticks, not that of the audio at 500 or of the
  // shortened encoder.
  EXPECT_EQ(whisper_full_get_segment_t1_from_state(state, 0), 3000) << "one segment reaching to the window's end";
  EXPECT_EQ(state->cache_n_cross, 768) << "the decoder attends to the shortened encoder output";
  // Copied into a string, because the state that holds the text is freed next.
  const std::string fused = whisper_full_get_segment_text_from_state(state, 0);
  whisper_free_state(state);
  // The in-process wrapper turns the fused attention kernels off; the words stay the same.
  whisper_context_params plain = whisper_context_default_params();
  plain.flash_attn = false;
  ContextPtr unfused(whisper_init_from_file_with_params_no_state(dir.file("tiny.bin").c_str(), plain));
  ASSERT_NE(unfused, nullptr);
  whisper_state* other = whisper_init_state(unfused.get());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(whisper_full_with_state(unfused.get(), other, p, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_EQ(whisper_full_n_segments_from_state(other), 1);
  EXPECT_EQ(whisper_full_get_segment_text_from_state(other, 0), fused);
  whisper_free_state(other);
}

}  // namespace
}  // namespace compat_test

namespace compat_test {
namespace {

TEST(WhisperPrompt, WhatTheDecoderIsGivenBeforeEachWindow) {
  TempDir dir;
  ContextPtr english = load(write_model(dir, tiny_model(51864, 6), "en.bin"));
  ContextPtr multi = load(write_model(dir, tiny_model(51865, 6), "multi.bin"));
  ASSERT_NE(english, nullptr);
  ASSERT_NE(multi, nullptr);
  // These ids belong to the English-only model. The multilingual ones are higher by one, which is
  // why its expected lists are written with sot + 1.
  const whisper_token prev = whisper_token_prev(english.get());
  const whisper_token sot = whisper_token_sot(english.get());
  const whisper_token no_ts = whisper_token_not(english.get());
  const whisper_token ids[] = {7, 8, 9};
  // Longer than the budget, with values that repeat every 20 tokens, so a cut at the wrong place
  // shifts the pattern and fails the comparison.
  std::vector<whisper_token> long_prompt(300);
  for (std::size_t i = 0; i < long_prompt.size(); ++i) {
    long_prompt[i] = static_cast<whisper_token>(i % 20);
  }
  struct Case {
    const char* name;
    bool multilingual;
    std::function<void(whisper_full_params&)> edit;
    std::vector<whisper_token> expected;
  };
  // Language tokens are start + 1 + id. German has id 2, giving start + 3. An unknown language has
  // id -1, so the sum falls back on the start token itself, and the default task, transcribe,
  // follows as 50359.
  const std::vector<Case> cases = {
      {"nothing but the start", false, [](whisper_full_params&) {}, {sot}},
      {"text prompt", false, [](whisper_full_params& p) { p.initial_prompt = "abc"; }, {prev, 0, 1, 2, sot}},
      {"a zero budget drops the prompt",
       false,
       [](whisper_full_params& p) {
         p.initial_prompt = "abc";
         p.n_max_text_ctx = 0;
       },
       {sot}},
      {"ready-made tokens win over text",
       false,
       [&](whisper_full_params& p) {
         p.initial_prompt = "abc";
         p.prompt_tokens = ids;
         p.prompt_n_tokens = 3;
       },
       {prev, 7, 8, 9, sot}},
      {"no timestamps", false, [](whisper_full_params& p) { p.no_timestamps = true; }, {sot, no_ts}},
      {"language and task",
       true,
       [](whisper_full_params& p) {
         p.language = "de";
         p.translate = true;
       },
       {sot + 1, sot + 1 + 1 + 2, 50358}},
      {"an unknown language leaves the start token in its place",
       true,
       [](whisper_full_params& p) { p.language = "xx"; },
       {sot + 1, sot + 1, 50359}},
  };
  const std::vector<float> audio = tones(16000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    whisper_context* ctx = c.multilingual ? multi.get() : english.get();
    Script script;
    // One letter and then the end: the decoding is kept trivial because the test looks at the
    // prompt alone.
    script.next = {{{}, {{kA, 1.0f}}}};
    script.install(ctx);
    whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
    // scripted_params turns timestamps off, which would add the no-timestamps token to each list.
    // This comes before the edit so that a case can turn them off again.
    p.no_timestamps = false;
    c.edit(p);
    ASSERT_EQ(whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
    EXPECT_EQ(ctx->state->last_prompt, c.expected);
  }
  // The budget keeps the last 223 tokens after the previous-text marker.
  Script script;
  script.next = {{{}, {{kA, 1.0f}}}};
  // The hook left by the loop refers to a script that has gone out of scope, so a new one must be
  // in place before this context runs again.
  script.install(english.get());
  whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
  p.prompt_tokens = long_prompt.data();
  p.prompt_n_tokens = static_cast<int>(long_prompt.size());
  ASSERT_EQ(whisper_full(english.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  const std::vector<whisper_token>& used = english->state->last_prompt;
  // The marker, then half the text context of 448 less one for that marker, then the start and
  // no-timestamps tokens.
  ASSERT_EQ(used.size(), 1u + 223u + 2u);
  EXPECT_EQ(used.front(), prev);
  EXPECT_EQ(std::vector<whisper_token>(used.begin() + 1, used.end() - 2),
            std::vector<whisper_token>(long_prompt.end() - 223, long_prompt.end()));
}

TEST(WhisperPrompt, HistoryCarriesAcrossCallsOnlyWithoutNoContext) {
  TempDir dir;
  ContextPtr ctx = load(write_model(dir, tiny_model(51864, 6), "en.bin"));
  ASSERT_NE(ctx, nullptr);
  Script script;
  script.next = {{{}, {{kA, 0.99f}}}, {{kA}, {{kB, 0.99f}}}, {{kA, kB}, {{kEot, 0.99f}}}};
  script.install(ctx.get());
  const std::vector<float> audio = tones(16000);
  whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
  // The defaults set no_context, so carrying history has to be asked for.
  p.no_context = false;
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  const whisper_token prev = whisper_token_prev(ctx.get());
  const whisper_token sot = whisper_token_sot(ctx.get());
  const whisper_token no_ts = whisper_token_not(ctx.get());
  // The first call's kept tokens (text and end token of its no-timestamps window) lead the second.
  EXPECT_EQ(ctx->state->last_prompt, (std::vector<whisper_token>{prev, kA, kB, kEot, sot, no_ts}));
  p.no_context = true;
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  EXPECT_EQ(ctx->state->last_prompt, (std::vector<whisper_token>{sot, no_ts}));
}

}  // namespace
}  // namespace compat_test

namespace compat_test {
namespace {

TEST(WhisperFull, ParallelPartsKeepTheirPlaceInTime) {
  TempDir dir;
  ContextPtr ctx = load(write_model(dir, tiny_model(51864, 19, 64), "tiny.bin"));
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> audio = tones(4 * 16000);
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.temperature_inc = 0.0f;
  p.single_segment = true;
  p.print_progress = false;
  // Only the first two seconds are passed, as the reference for the first of the two parallel
  // parts.
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), 2 * 16000), 0);
  ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
  // Copied before the parallel run replaces the results in the context.
  const std::string first_half = whisper_full_get_segment_text(ctx.get(), 0);
  // Two parts split the four seconds evenly at 2 s, tick 200. With single_segment set each part
  // gives one segment, hence two.
  ASSERT_EQ(whisper_full_parallel(ctx.get(), p, audio.data(), static_cast<int>(audio.size()), 2), 0);
  ASSERT_EQ(whisper_full_n_segments(ctx.get()), 2);
  EXPECT_EQ(whisper_full_get_segment_text(ctx.get(), 0), first_half) << "the first part is the first half alone";
  EXPECT_LE(whisper_full_get_segment_t1(ctx.get(), 0), 200) << "the first part ends where the second begins";
  EXPECT_GE(whisper_full_get_segment_t0(ctx.get(), 1), 200) << "the second part is shifted by 2 s";
  EXPECT_GE(whisper_full_get_segment_t1(ctx.get(), 1), whisper_full_get_segment_t0(ctx.get(), 1));
}

}  // namespace
}  // namespace compat_test

namespace compat_test {
namespace {

TEST_F(Scripted, UserFilterPatternSuppressionAndWrapping) {
  struct Seen {
    int calls = 0;
  } seen;
  Script choice;
  choice.next = {{{}, {{kA, 0.3f}, {kB, 0.7f}}}};
  whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
  ASSERT_EQ(run(choice, p), 0);
  EXPECT_EQ(full_text(ctx_.get()), "b");
  p.suppress_regex = "[b-z]";
  ASSERT_EQ(run(choice, p), 0);
  EXPECT_EQ(full_text(ctx_.get()), "a") << "the pattern bans b";
  // Cleared so that the next result can be credited to the callback alone.
  p.suppress_regex = nullptr;
  p.logits_filter_callback = [](whisper_context*, whisper_state*, const whisper_token_data*, int n_tokens,
                                float* logits, void* user) {
    static_cast<Seen*>(user)->calls += 1;
    // The script offers b at the first step only, so banning it there is enough. The row is
    // indexed by token id.
    if (n_tokens == 0) {
      logits[kB] = -std::numeric_limits<float>::infinity();
    }
  };
  p.logits_filter_callback_user_data = &seen;
  ASSERT_EQ(run(choice, p), 0);
  EXPECT_EQ(full_text(ctx_.get()), "a") << "the callback bans b at the first step";
  EXPECT_EQ(seen.calls, 2) << "once per step: the token and the end";

  // A segment of four letters wrapped at two characters: the cut token's start ends the first part.
  const whisper_token beg = whisper_token_beg(ctx_.get());
  Script letters;
  const std::vector<whisper_token> order = {beg, kA, kB, kC, 3, beg + 50, kEot};
  for (std::size_t i = 0; i < order.size(); ++i) {
    letters.next[std::vector<whisper_token>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i))] = {
        {order[i], 1.0f}};
  }
  whisper_full_params w = scripted_params(WHISPER_SAMPLING_GREEDY);
  w.no_timestamps = false;
  w.token_timestamps = true;
  w.max_len = 2;
  ASSERT_EQ(run(letters, w), 0);
  ASSERT_EQ(whisper_full_n_segments(ctx_.get()), 2);
  EXPECT_STREQ(whisper_full_get_segment_text(ctx_.get(), 0), "ab");
  EXPECT_STREQ(whisper_full_get_segment_text(ctx_.get(), 1), "cd");
  // The first token of the second part is c, whose start is where the text was cut. Only its
  // bounds are checked below, because the energy of the audio may move it away from the even
  // split.
  const std::int64_t cut = whisper_full_get_token_data(ctx_.get(), 1, 0).t0;
  EXPECT_EQ(whisper_full_get_segment_t1(ctx_.get(), 0), cut);
  EXPECT_EQ(whisper_full_get_segment_t0(ctx_.get(), 1), cut);
  EXPECT_EQ(whisper_full_get_segment_t0(ctx_.get(), 0), 0);
  EXPECT_EQ(whisper_full_get_segment_t1(ctx_.get(), 1), 100);
  EXPECT_GT(cut, 0);
  EXPECT_LT(cut, 100);
}

}  // namespace
}  // namespace compat_test

namespace compat_test {
namespace {

TEST(WhisperPrompt, CarriedInitialPromptLeadsEveryWindow) {
  TempDir dir;
  ContextPtr ctx = load(write_model(dir, tiny_model(51864, 6), "en.bin"));
  ASSERT_NE(ctx, nullptr);
  const whisper_token prev = whisper_token_prev(ctx.get());
  const whisper_token sot = whisper_token_sot(ctx.get());
  const whisper_token no_ts = whisper_token_not(ctx.get());
  // Two windows: 40 s leaves 10 s after the first, so the history survives into the second.
  const std::vector<float> audio = tones(40 * 16000);
  struct Case {
    bool carry;
    std::vector<whisper_token> second_window;
  };
  // A budget of four leaves three tokens after the marker: the carried prompt takes them all,
  // otherwise the latest history does.
  const Case cases[] = {{true, {prev, kA, kB, kC, sot, no_ts}}, {false, {prev, kA, kB, kEot, sot, no_ts}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.carry);
    Script script;
    script.next = {{{}, {{kA, 0.99f}}}, {{kA}, {{kB, 0.99f}}}, {{kA, kB}, {{kEot, 0.99f}}}};
    script.install(ctx.get());
    std::vector<std::vector<whisper_token>> prompts;
    whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
    p.initial_prompt = "abc";
    p.carry_initial_prompt = c.carry;
    p.n_max_text_ctx = 4;
    // Copies the prompt while its window is current, because last_prompt is overwritten by the
    // next window.
    p.new_segment_callback = [](whisper_context*, whisper_state* state, int, void* user) {
      static_cast<std::vector<std::vector<whisper_token>>*>(user)->push_back(state->last_prompt);
    };
    p.new_segment_callback_user_data = &prompts;
    ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
    // Each window yields one segment, so there is one recorded prompt for each.
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0], (std::vector<whisper_token>{prev, kA, kB, kC, sot, no_ts}));
    // Without carrying, the history is the prompt a b c followed by the first window's a b and end
    // token, and its last three tokens fill the budget.
    EXPECT_EQ(prompts[1], c.second_window);
  }
}

}  // namespace
}  // namespace compat_test

namespace compat_test {
namespace {

TEST(WhisperFull, NonSpeechSymbolsAreSuppressedOnlyWhenAsked) {
  TempDir dir;
  test_whisper::LegacyFile file = legacy_file(tiny_model(51864, 14, 64));
  file.vocab[300] = "\xE2\x99\xAA";  // a note sign
  file.vocab[301] = " -";
  file.vocab[302] = "--x";  // not a listed symbol: stays
  const std::string path = dir.file("nst.bin");
  ASSERT_TRUE(test_whisper::write_bytes_to(path, test_whisper::legacy_bytes(file)));
  ContextPtr ctx = load(path);
  ASSERT_NE(ctx, nullptr);
  Script script;
  // The choices rank 300, 301, 302, a. Once the first two are suppressed, 302 must win: a result
  // of a would mean that a piece merely starting with a dash had been banned too.
  script.next = {{{}, {{300, 0.4f}, {301, 0.3f}, {302, 0.2f}, {kA, 0.1f}}}};
  script.install(ctx.get());
  const std::vector<float> audio = tones(16000);
  whisper_full_params p = scripted_params(WHISPER_SAMPLING_GREEDY);
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  EXPECT_EQ(whisper_full_get_token_id(ctx.get(), 0, 0), 300);
  p.suppress_nst = true;
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  EXPECT_EQ(whisper_full_get_token_id(ctx.get(), 0, 0), 302);
}

}  // namespace
}  // namespace compat_test
