/*
 * Checks a model family's loader against damaged files and bad settings, and supplies sessions,
 * audio and an error measure for its other tests. Most of the checks copy a good set of keys,
 * change one, write the file through the caller's function and load it. They then judge the
 * status, the returned model pointer or the log. Where a changed file may still load, a short run
 * shows that the model survives it.
 */
#include "speech-engine/core/testing/family_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <variant>

namespace transcribe::testing {

SessionPtr open_session(transcribe_model* model, std::int32_t n_threads, std::int32_t precision) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = n_threads;
  params.precision = precision;
  transcribe_session* session = nullptr;
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  // After a failure the caller may receive an empty pointer.
  EXPECT_EQ(transcribe_session_init(model, &params, &session), TRANSCRIBE_OK);
  return SessionPtr(session);
}

transcribe_run_params default_run_params() {
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  return params;
}

// Two tones of 440 and 1250 Hz plus noise, at 16000 samples per second. The noise depends on the
// seed, so a test can ask for the same signal again.
std::vector<float> test_audio(std::int32_t n, std::uint32_t seed) {
  const std::vector<float> noise = test_whisper::random_values(static_cast<std::size_t>(n), seed, 0.05f);
  std::vector<float> samples(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    samples[static_cast<std::size_t>(i)] =
        static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.2 * std::sin(2 * M_PI * 1250.0 * t)) +
        noise[static_cast<std::size_t>(i)];
  }
  return samples;
}

// Returns the largest error as a multiple of its tolerance, so 1 or less means that every compared
// value is within bounds. With expected 2.0, abs_tol 0.01 and rel_tol 0.005 the tolerance is 0.02,
// and an error of 0.01 counts as 0.5.
double worst_error(const std::vector<float>& actual, const std::vector<float>& expected, double abs_tol,
                   double rel_tol) {
  EXPECT_EQ(actual.size(), expected.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
    const double e = expected[i];
    const double err = std::fabs(static_cast<double>(actual[i]) - e) / (abs_tol + rel_tol * std::fabs(e));
    // Written as a negation because any comparison with NaN is false. A NaN thus gets in here and
    // becomes infinity, which no later value can replace.
    if (!(err <= worst)) worst = std::isnan(err) ? INFINITY : err;
  }
  return worst;
}

void expect_damaged_copies_never_crash_the_loader(const std::string& good_path, const TempDir& dir) {
  const std::string good = read_bytes(good_path);
  ASSERT_FALSE(good.empty());
  // A fixed seed repeats the same damage for the same file, so a failing round can be reproduced.
  std::mt19937 random(17);
  LogCapture log;  // refusals are expected; keep them off standard error
  constexpr int kRounds = 60;
  int loaded = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string bytes = good;
    // Every third round may hit any byte. The others stay in the first 4096, where the header and
    // the first keys are, since damage to tensor data alone often goes unnoticed.
    const std::size_t span = std::min<std::size_t>(bytes.size(), round % 3 == 0 ? bytes.size() : 4096);
    // One to four bytes are overwritten, depending on the round.
    for (int flips = 0; flips < 1 + round % 4; ++flips) {
      bytes[random() % span] = static_cast<char>(random());
    }
    // Rounds 4, 9, 14 and so on also cut the file, to any length from 0 to one byte less than
    // before.
    if (round % 5 == 4) bytes.resize(random() % bytes.size());
    const std::string damaged = dir.file("damaged.gguf");
    write_bytes(damaged, bytes);
    transcribe_model* model = nullptr;
    const transcribe_status status = transcribe_model_load_file(damaged.c_str(), nullptr, &model);
    if (status == TRANSCRIBE_OK) {
      ++loaded;
      transcribe_model_free(model);
    } else {
      EXPECT_EQ(model, nullptr) << "round " << round;
    }
  }
  // Single copies may load, but if all 60 did, the damage would have tested nothing.
  EXPECT_LT(loaded, kRounds) << "the damage should reach the checks";
}

// Puts each extreme value into each 32-bit integer key, one key at a time. The loader may refuse
// the file or accept it, but an accepted model has to get through a run.
void expect_extreme_integer_keys_refused_or_run_safely(const test_whisper::GgufKeys& base, const WriteModelFile& write,
                                                       const std::vector<float>& audio) {
  const std::uint32_t values[] = {0u, 1u, 7u, 1u << 20, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  LogCapture log;
  TempDir dir;
  const std::string path = dir.file("edges.gguf");
  int refused = 0;
  for (const auto& [key, value] : base.entries()) {
    const bool unsigned_key = std::holds_alternative<std::uint32_t>(value);
    if (!unsigned_key && !std::holds_alternative<std::int32_t>(value)) continue;
    for (const std::uint32_t v : values) {
      test_whisper::GgufKeys keys = base;
      if (unsigned_key) {
        keys.set(key, v);
      } else {
        // For a signed key the last two values become the lowest int32 and -1.
        keys.set(key, static_cast<std::int32_t>(v));
      }
      ASSERT_TRUE(write(path, keys)) << key;
      transcribe_model* raw = nullptr;
      const transcribe_status status = transcribe_model_load_file(path.c_str(), nullptr, &raw);
      // Takes ownership at once, so the model is freed on every way out of the loop body.
      ModelPtr model(raw);
      // A UINT32 beyond the signed range would wrap negative in the family's fields.
      if (unsigned_key && v > 0x7FFFFFFFu) {
        EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << key << " = " << v;
      }
      if (status != TRANSCRIBE_OK) {
        EXPECT_EQ(raw, nullptr) << key << " = " << v;
        ++refused;
        continue;
      }
      ASSERT_NE(raw, nullptr) << key << " = " << v;
      SessionPtr session = open_session(model.get());
      // Any status will do; the run must come back.
      if (session) transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), nullptr);
    }
  }
  EXPECT_GT(refused, 0);
}

// Tests both sides of a limit: with a minimum of 80, the value 79 must be refused and 80 must
// load.
void expect_key_refused_below(const test_whisper::GgufKeys& base, const WriteModelFile& write, const std::string& key,
                              std::uint32_t minimum) {
  // The list below always contains 0 and 1, which are only wrong values if the minimum is at least
  // 2.
  ASSERT_GE(minimum, 2u);
  TempDir dir;
  const std::string path = dir.file("minimum.gguf");
  const std::uint32_t refused[] = {0u, 1u, minimum - 1, 0x80000000u, 0xFFFFFFFFu};
  for (const std::uint32_t v : refused) {
    test_whisper::GgufKeys keys = base;
    keys.set(key, v);
    ASSERT_TRUE(write(path, keys)) << key;
    // A new capture for each value, so the message found below belongs to this load.
    LogCapture log;
    transcribe_model* raw = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_ERR_GGUF_LOAD) << key << " = " << v;
    ModelPtr model(raw);
    EXPECT_EQ(raw, nullptr) << key << " = " << v;
    // The refusal has to name the key in double quotes, so that a user can tell which one is
    // wrong.
    EXPECT_GT(log.count_containing("\"" + key + "\""), 0) << key << " = " << v << "\n" << log.joined();
  }
  test_whisper::GgufKeys keys = base;
  keys.set(key, minimum);
  ASSERT_TRUE(write(path, keys)) << key;
  LogCapture log;
  transcribe_model* raw = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK) << key << " = " << minimum << "\n"
                                                                                    << log.joined();
  ModelPtr model(raw);
}

// Names are given without their "stt.frontend." prefix. The u suffix matters: it selects the
// uint32 alternative of the value and so the type of the key written.
const std::vector<FrontendCase> kUnrunnableFrontendSettings = {
    {"n_fft", 0u},
    {"n_fft", 1u},
    {"n_fft", 0x7FFFFFFFu},
    {"win_length", 0u},
    {"win_length", 0x7FFFFFFFu},
    {"hop_length", 0u},
    {"hop_length", 0x7FFFFFFFu},
    {"lfr_m", 0u},
    {"lfr_n", 0u},
};

// A negative, infinite or NaN limit is refused for both keys, but zero is listed only for f_max.
const std::vector<FrontendCase> kUnrunnableFrequencyLimits = {
    {"f_min", std::numeric_limits<float>::quiet_NaN()},
    {"f_min", -1.0f},
    {"f_min", std::numeric_limits<float>::infinity()},
    {"f_max", std::numeric_limits<float>::quiet_NaN()},
    {"f_max", std::numeric_limits<float>::infinity()},
    {"f_max", 0.0f},
    {"f_max", -8000.0f},
};

void expect_frontend_settings_refused(const test_whisper::GgufKeys& base, const WriteModelFile& write,
                                      const std::vector<FrontendCase>& cases) {
  TempDir dir;
  const std::string path = dir.file("frontend.gguf");
  int tried = 0;
  for (const FrontendCase& c : cases) {
    const std::string key = std::string("stt.frontend.") + c.key;
    const bool present = std::any_of(base.entries().begin(), base.entries().end(),
                                     [&](const auto& entry) { return entry.first == key; });
    // Families differ in the settings they store, so a case for an absent key is skipped; the
    // count at the end makes sure that some case applied.
    if (!present) continue;
    ++tried;
    test_whisper::GgufKeys keys = base;
    std::string shown;
    if (const auto* u = std::get_if<std::uint32_t>(&c.value)) {
      keys.set(key, *u);
      shown = std::to_string(*u);
    } else {
      keys.set(key, std::get<float>(c.value));
      shown = std::to_string(std::get<float>(c.value));
    }
    ASSERT_TRUE(write(path, keys)) << key;
    LogCapture log;
    transcribe_model* raw = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_ERR_GGUF_LOAD)
        << key << " = " << shown << "\n"
        << log.joined();
    ModelPtr model(raw);
    // Searches for the short name, so the message may show the key with or without its prefix.
    EXPECT_GT(log.count_containing(c.key), 0) << key << " = " << shown << ": the refusal names the setting\n"
                                              << log.joined();
  }
  EXPECT_GT(tried, 0) << "no case matched a key of the file";
}

void expect_special_ids_checked(const test_whisper::GgufKeys& base, const WriteModelFile& write,
                                const std::vector<std::string>& not_token_ids) {
  // The number of tokens sets the limit for every id in the file.
  std::uint32_t vocab = 0;
  for (const auto& [key, value] : base.entries()) {
    if (key == "tokenizer.ggml.tokens")
      vocab = static_cast<std::uint32_t>(std::get<std::vector<std::string>>(value).size());
  }
  ASSERT_GT(vocab, 0u) << "the file has no tokenizer tokens";
  TempDir dir;
  const std::string path = dir.file("ids.gguf");
  int tried = 0;
  for (const auto& [key, value] : base.entries()) {
    const bool unsigned_key = std::holds_alternative<std::uint32_t>(value);
    if (!unsigned_key && !std::holds_alternative<std::int32_t>(value)) continue;
    // Token ids are recognised by this ending. The caller lists the keys that share it but mean
    // something else.
    if (!key.ends_with("_id")) continue;
    if (std::find(not_token_ids.begin(), not_token_ids.end(), key) != not_token_ids.end()) continue;
    // The tokenizer keeps its unknown id for no one: no family reads it.
    if (key == "tokenizer.ggml.unknown_token_id") continue;
    ++tried;
    // Ids count from 0, so with 100 tokens the first invalid one is 100. The second value is the
    // largest that both int32 and uint32 can hold, so it tests the range check without any wrap to
    // a negative number.
    for (const std::uint32_t v : {vocab, 0x7FFFFFFFu}) {
      test_whisper::GgufKeys keys = base;
      if (unsigned_key) {
        keys.set(key, v);
      } else {
        keys.set(key, static_cast<std::int32_t>(v));
      }
      ASSERT_TRUE(write(path, keys)) << key;
      LogCapture log;
      transcribe_model* raw = nullptr;
      EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_ERR_GGUF_LOAD)
          << key << " = " << v << " (vocabulary " << vocab << ")";
      ModelPtr model(raw);
    }
  }
  EXPECT_GT(tried, 0) << "the file names no token id";
}

}  // namespace transcribe::testing
