// whisper-cli in-process: the argument parse, the run order and exit statuses, and the files it
// writes, byte for byte.

#include "whisper-compat/cli/cli_args.h"
#include "whisper-compat/cli/cli_run.h"
#include "whisper-compat/tests/compat_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace compat_test {
namespace {

using transcribe::testing::TempDir;
using whisper_cli::CliParams;

std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, n);
  }
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CliRun {
  int status = 0;
  std::string out;
  std::string err;
};

CliRun run(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::vector<std::string> argv{"whisper-cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  CliRun result;
  result.status = whisper_cli::run_cli(argv, out, err);
  result.out = read_all(out);
  result.err = read_all(err);
  std::fclose(out);
  std::fclose(err);
  whisper_log_set(nullptr, nullptr);
  return result;
}

// The library's log, captured while a run lasts.
struct LogCapture {
  std::string text;
  LogCapture() {
    whisper_log_set(
        [](enum ggml_log_level, const char* line, void* user) { static_cast<LogCapture*>(user)->text += line; }, this);
  }
};

TEST(CliArgs, EveryOptionReachesItsField) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const CliParams&)> check;
  };
  const std::vector<Case> cases = {
      {{"-m", "x.bin", "--model", "y.bin"}, [](const CliParams& p) { return p.model == "y.bin"; }},
      {{"-f", "a.wav", "--file", "b.wav", "c.wav"},
       [](const CliParams& p) {
         return p.inputs == std::vector<std::string>{"a.wav", "b.wav", "c.wav"};
       }},
      {{"-l", "DE"}, [](const CliParams& p) { return p.language == "de"; }},
      {{"--language", "Auto"}, [](const CliParams& p) { return p.language == "auto"; }},
      {{"-mc", "0"}, [](const CliParams& p) { return p.max_context == 0; }},
      {{"--max-context", "-1"}, [](const CliParams& p) { return p.max_context == -1; }},
      {{"-otxt", "-ojf"}, [](const CliParams& p) { return p.output_txt && p.output_json_full && p.output_json; }},
      {{"--output-txt", "--output-json-full"}, [](const CliParams& p) { return p.output_txt && p.output_json_full; }},
      {{"-of", "-dash-prefix"}, [](const CliParams& p) { return p.output_names.at(0) == "-dash-prefix"; }},
      {{"-np", "-sns", "-nf", "-tr"},
       [](const CliParams& p) { return p.no_prints && p.suppress_nst && p.no_fallback && p.translate; }},
      {{"--no-prints", "--suppress-nst", "--no-fallback", "--translate"},
       [](const CliParams& p) { return p.no_prints && p.suppress_nst && p.no_fallback && p.translate; }},
      {{"-nth", "0.75", "-lpt", "-0.35", "-et", "3"},
       [](const CliParams& p) {
         return p.no_speech_thold == 0.75f && p.logprob_thold == -0.35f && p.entropy_thold == 3.0f;
       }},
      {{"--no-speech-thold", "0.5", "--logprob-thold", "-2", "--entropy-thold", "2.8"},
       [](const CliParams& p) {
         return p.no_speech_thold == 0.5f && p.logprob_thold == -2.0f && p.entropy_thold == 2.8f;
       }},
      {{"--prompt", " spaced "}, [](const CliParams& p) { return p.prompt == " spaced "; }},
      {{"--vad", "-vm", "v.bin", "-vt", "0.4", "-vp", "250", "-vsd", "120"},
       [](const CliParams& p) {
         return p.vad && p.vad_model == "v.bin" && p.vad_threshold == 0.4f && p.vad_speech_pad_ms == 250 &&
                p.vad_min_silence_ms == 120;
       }},
      {{"--vad-model", "w.bin", "--vad-threshold", "0.6", "--vad-speech-pad-ms", "10", "--vad-min-silence-duration-ms",
        "90"},
       [](const CliParams& p) {
         return p.vad_model == "w.bin" && p.vad_threshold == 0.6f && p.vad_speech_pad_ms == 10 &&
                p.vad_min_silence_ms == 90;
       }},
      {{"-vspd", "300", "-vmsd", "12.5", "-vo", "0.2"},
       [](const CliParams& p) {
         return p.vad_min_speech_ms == 300 && p.vad_max_speech_s == 12.5f && p.vad_samples_overlap == 0.2f;
       }},
      {{"-dl", "-t", "3", "-bs", "1", "-bo", "2"},
       [](const CliParams& p) { return p.detect_language && p.n_threads == 3 && p.beam_size == 1 && p.best_of == 2; }},
      {{"--detect-language", "--threads", "2", "--beam-size", "4", "--best-of", "3"},
       [](const CliParams& p) { return p.detect_language && p.n_threads == 2 && p.beam_size == 4 && p.best_of == 3; }},
      {{"-tp", "0.1", "-tpi", "0.3", "-nt",  "-ml", "20",  "-sow", "-wt", "0.02", "-ac",
        "768", "-ot", "500",  "-d",  "9000", "-oj", "-ng", "-dev", "1",   "-nfa", "-ps"},
       [](const CliParams& p) {
         return p.temperature == 0.1f && p.temperature_inc == 0.3f && p.no_timestamps && p.max_len == 20 &&
                p.split_on_word && p.word_thold == 0.02f && p.audio_ctx == 768 && p.offset_t_ms == 500 &&
                p.duration_ms == 9000 && p.output_json && !p.use_gpu && p.gpu_device == 1 && !p.flash_attn &&
                p.print_special;
       }},
      {{},
       [](const CliParams& p) {
         return p.model == "models/ggml-base.en.bin" && p.language == "en" && p.beam_size == 5 && p.best_of == 5 &&
                p.max_context == -1 && p.vad_speech_pad_ms == 30 && p.flash_attn;
       }},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) {
      joined += a + " ";
    }
    SCOPED_TRACE(joined);
    CliParams params;
    std::vector<std::string> argv{"whisper-cli"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::FILE* err = std::tmpfile();
    const whisper_cli::ParseOutcome outcome = whisper_cli::parse_args(argv, params, err);
    std::fclose(err);
    EXPECT_FALSE(outcome.exit_status.has_value());
    EXPECT_TRUE(c.check(params));
  }
}

TEST(CliArgs, ArgumentFileSuppliesTheArguments) {
  TempDir dir;
  const std::string path = dir.file("args.txt");
  std::ofstream(path) << "-m model.bin\n-l de -f in.wav\n";
  CliParams params;
  std::FILE* err = std::tmpfile();
  EXPECT_FALSE(whisper_cli::parse_args({"whisper-cli", "@" + path}, params, err).exit_status.has_value());
  EXPECT_EQ(params.model, "model.bin");
  EXPECT_EQ(params.language, "de");
  EXPECT_EQ(params.inputs, std::vector<std::string>{"in.wav"});
  CliParams other;
  EXPECT_EQ(whisper_cli::parse_args({"whisper-cli", "@" + dir.file("none.txt")}, other, err).exit_status, 1);
  std::fclose(err);
}

class CliRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    empty_model_ = write_empty_model(dir_, 51864, "empty.bin");
    wav_ = dir_.file("speech.wav");
    std::ofstream(wav_, std::ios::binary) << wav_bytes(tones(2 * 16000));
  }
  TempDir dir_;
  std::string empty_model_;
  std::string wav_;
};

TEST_F(CliRunTest, ExitStatuses) {
  const std::string junk = dir_.file("junk.wav");
  std::ofstream(junk) << "not audio at all";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err_part;
  };
  const std::vector<Case> cases = {
      {"help", {"-h"}, 0, "usage:"},
      {"unknown option", {"--frobnicate"}, 0, "unknown argument: --frobnicate"},
      {"missing value", {"-f", wav_, "-m"}, 0, "needs a value"},
      {"unparsable number", {"-t", "four", "-f", wav_}, 1, "invalid number 'four' for option -t"},
      {"unknown language", {"-m", empty_model_, "-l", "klingon", "-f", wav_}, 1, "unknown language 'klingon'"},
      {"no input", {"-m", empty_model_}, 2, "error: no input files specified"},
      {"missing input only", {"-m", empty_model_, "-f", dir_.file("absent.wav")}, 2, "input file not found"},
      {"missing model", {"-m", dir_.file("absent.bin"), "-f", wav_}, 3, "failed to initialize whisper context"},
      {"undecodable input", {"-m", empty_model_, "-f", junk, "-otxt"}, 0, "failed to read audio file"},
      {"vad without a model",
       {"-m", empty_model_, "-f", wav_, "--vad", "-vm", dir_.file("absent.bin")},
       10,
       "failed to process audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(junk + ".txt")) << "no output for an input that cannot be read";
}

TEST_F(CliRunTest, DamagedModelFilesEndWithStatusThree) {
  test_whisper::TinyWhisper model = tiny_model(51864, 2);
  const std::string good = test_whisper::legacy_bytes(legacy_file(model));
  const std::string path = dir_.file("bad.bin");
  for (const std::string& bytes : {good.substr(0, good.size() / 2), std::string("lmgg"), std::string()}) {
    ASSERT_TRUE(test_whisper::write_bytes_to(path, bytes));
    EXPECT_EQ(run({"-m", path, "-f", wav_}).status, 3);
  }
}

TEST_F(CliRunTest, TextAndFullJsonOfAModelWithoutWeights) {
  const std::string prefix = dir_.file("out");
  const CliRun r = run({"-m", empty_model_, "-f", wav_, "-otxt", "-ojf", "-of", prefix, "-np"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(prefix + ".txt"), "");
  const std::string expected = std::string("{\n") + "\t\"systeminfo\": \"" + whisper_print_system_info() +
                               "\",\n"
                               "\t\"model\": {\n"
                               "\t\t\"type\": \"unknown\",\n"
                               "\t\t\"multilingual\": false,\n"
                               "\t\t\"vocab\": 51864,\n"
                               "\t\t\"audio\": {\n"
                               "\t\t\t\"ctx\": 1500,\n"
                               "\t\t\t\"state\": 32,\n"
                               "\t\t\t\"head\": 2,\n"
                               "\t\t\t\"layer\": 1\n"
                               "\t\t},\n"
                               "\t\t\"text\": {\n"
                               "\t\t\t\"ctx\": 448,\n"
                               "\t\t\t\"state\": 32,\n"
                               "\t\t\t\"head\": 2,\n"
                               "\t\t\t\"layer\": 1\n"
                               "\t\t},\n"
                               "\t\t\"mels\": 80,\n"
                               "\t\t\"ftype\": 0\n"
                               "\t},\n"
                               "\t\"params\": {\n"
                               "\t\t\"model\": \"" +
                               empty_model_ +
                               "\",\n"
                               "\t\t\"language\": \"en\",\n"
                               "\t\t\"translate\": false\n"
                               "\t},\n"
                               "\t\"result\": {\n"
                               "\t\t\"language\": \"en\"\n"
                               "\t},\n"
                               "\t\"transcription\": [\n"
                               "\t]\n"
                               "}\n";
  EXPECT_EQ(read_file(prefix + ".json"), expected);
  EXPECT_NE(r.err.find("output_txt: saving output to '" + prefix + ".txt'"), std::string::npos);
  EXPECT_NE(r.err.find("output_json: saving output to '" + prefix + ".json'"), std::string::npos);
  EXPECT_EQ(r.err.find("main: processing"), std::string::npos) << "-np silences the banner";
}

TEST_F(CliRunTest, DetectLanguageLineAndItsSilencing) {
  {
    LogCapture log;
    const CliRun r = run({"-m", empty_model_, "-f", wav_, "-dl"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(log.text.find("whisper_full_with_state: auto-detected language: en (p = 0.010000)\n"), std::string::npos)
        << log.text;
    EXPECT_EQ(r.out, "");
  }
  LogCapture log;
  const CliRun r = run({"-m", empty_model_, "-f", wav_, "-dl", "-np"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(log.text.find("auto-detected language"), std::string::npos);
}

TEST_F(CliRunTest, SegmentsOfATinyModelInTheTextFileAndOnStandardOutput) {
  const std::string model_path = write_model(dir_, tiny_model(51864, 13), "tiny.bin");
  const std::string prefix = dir_.file("tiny-out");
  const CliRun r = run({"-m", model_path, "-f", wav_, "-otxt", "-ojf", "-of", prefix, "-np", "-bs", "1", "-nf"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same decoding in-process gives the segments the files must hold.
  ContextPtr ctx = load(model_path);
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> audio = tones(2 * 16000);
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.temperature_inc = 0.0f;
  p.token_timestamps = true;
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_GT(whisper_full_n_segments(ctx.get()), 0);
  std::string lines;
  for (int i = 0; i < whisper_full_n_segments(ctx.get()); ++i) {
    std::string text = whisper_full_get_segment_text(ctx.get(), i);
    lines +=
        text.substr(text.find_first_not_of(" \t") == std::string::npos ? text.size() : text.find_first_not_of(" \t")) +
        "\n";
    EXPECT_NE(r.out.find("]  " + text + "\n"), std::string::npos) << "segment " << i << " on standard output";
  }
  EXPECT_EQ(read_file(prefix + ".txt"), lines);
  EXPECT_EQ(r.out.substr(0, 2), "\n[") << "one empty line before the first segment";
  const std::string json = read_file(prefix + ".json");
  EXPECT_NE(json.find("\t\t\t\"tokens\": [\n\t\t\t\t{\n\t\t\t\t\t\"text\": "), std::string::npos);
  EXPECT_NE(json.find("\"t_dtw\": -1\n"), std::string::npos);
}

}  // namespace
}  // namespace compat_test

#include "whisper-compat/detail/context.h"

namespace compat_test {
namespace {

TEST(CliJson, TokensOfAScriptedDecodingByteForByte) {
  TempDir dir;
  test_whisper::LegacyFile file = legacy_file(tiny_model(51864, 12));
  file.vocab[300] = "\xC3";  // the two bytes of "é" as separate entries
  file.vocab[301] = "\xA9";
  file.vocab[302] = "say \"hi\"\\";
  const std::string path = dir.file("tiny.bin");
  ASSERT_TRUE(test_whisper::write_bytes_to(path, test_whisper::legacy_bytes(file)));
  ContextPtr ctx = load(path);
  ASSERT_NE(ctx, nullptr);
  const whisper_token beg = whisper_token_beg(ctx.get());
  const std::vector<whisper_token> order = {beg, 0, 300, 301, 302, beg + 50, whisper_token_eot(ctx.get())};
  ctx->state->logits_override = [&](int decoder, const std::vector<whisper_token>& tokens, float* row) {
    if (decoder < 0) {
      row[0] = 0.0f;
      return;
    }
    row[order[std::min(tokens.size(), order.size() - 1)]] = 0.0f;
  };
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.token_timestamps = true;
  p.print_progress = false;
  const std::vector<float> audio = tones(2 * 16000);
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  const std::string json = whisper_cli::json_document(ctx.get(), "m.bin", "en", false, true);
  const std::string head = "\t\"transcription\": [\n";
  const auto at = json.find(head);
  ASSERT_NE(at, std::string::npos);
  // Token times split the segment by text weight (1 per character, 0.01 per space: 1 + 1 + 1 +
  // 8.01 of 100 ticks); the two halves of "é" form one entry with the
  // first half's id and start and the second half's end. Only quotes and backslashes are escaped.
  const std::string expected = head +
                               "\t\t{\n"
                               "\t\t\t\"timestamps\": {\n"
                               "\t\t\t\t\"from\": \"00:00:00,000\",\n"
                               "\t\t\t\t\"to\": \"00:00:01,000\"\n"
                               "\t\t\t},\n"
                               "\t\t\t\"offsets\": {\n"
                               "\t\t\t\t\"from\": 0,\n"
                               "\t\t\t\t\"to\": 1000\n"
                               "\t\t\t},\n"
                               "\t\t\t\"text\": \"a\xC3\xA9say \\\"hi\\\"\\\\\",\n"
                               "\t\t\t\"tokens\": [\n"
                               "\t\t\t\t{\n"
                               "\t\t\t\t\t\"text\": \"[_BEG_]\",\n"
                               "\t\t\t\t\t\"timestamps\": {\n"
                               "\t\t\t\t\t\t\"from\": \"00:00:00,000\",\n"
                               "\t\t\t\t\t\t\"to\": \"00:00:00,000\"\n"
                               "\t\t\t\t\t},\n"
                               "\t\t\t\t\t\"offsets\": {\n"
                               "\t\t\t\t\t\t\"from\": 0,\n"
                               "\t\t\t\t\t\t\"to\": 0\n"
                               "\t\t\t\t\t},\n"
                               "\t\t\t\t\t\"id\": 50363,\n"
                               "\t\t\t\t\t\"p\": 1,\n"
                               "\t\t\t\t\t\"t_dtw\": -1\n"
                               "\t\t\t\t},\n"
                               "\t\t\t\t{\n"
                               "\t\t\t\t\t\"text\": \"a\",\n"
                               "\t\t\t\t\t\"timestamps\": {\n"
                               "\t\t\t\t\t\t\"from\": \"00:00:00,000\",\n"
                               "\t\t\t\t\t\t\"to\": \"00:00:00,090\"\n"
                               "\t\t\t\t\t},\n"
                               "\t\t\t\t\t\"offsets\": {\n"
                               "\t\t\t\t\t\t\"from\": 0,\n"
                               "\t\t\t\t\t\t\"to\": 90\n"
                               "\t\t\t\t\t},\n"
                               "\t\t\t\t\t\"id\": 0,\n"
                               "\t\t\t\t\t\"p\": 1,\n"
                               "\t\t\t\t\t\"t_dtw\": -1\n"
                               "\t\t\t\t},\n"
                               "\t\t\t\t{\n"
                               "\t\t\t\t\t\"text\": \"\xC3\xA9\",\n"
                               "\t\t\t\t\t\"timestamps\": {\n"
                               "\t\t\t\t\t\t\"from\": \"00:00:00,090\",\n"
                               "\t\t\t\t\t\t\"to\": \"00:00:00,270\"\n"
                               "\t\t\t\t\t},\n"
                               "\t\t\t\t\t\"offsets\": {\n"
                               "\t\t\t\t\t\t\"from\": 90,\n"
                               "\t\t\t\t\t\t\"to\": 270\n"
                               "\t\t\t\t\t},\n"
                               "\t\t\t\t\t\"id\": 300,\n"
                               "\t\t\t\t\t\"p\": 1,\n"
                               "\t\t\t\t\t\"t_dtw\": -1\n"
                               "\t\t\t\t},\n"
                               "\t\t\t\t{\n"
                               "\t\t\t\t\t\"text\": \"say \\\"hi\\\"\\\\\",\n"
                               "\t\t\t\t\t\"timestamps\": {\n"
                               "\t\t\t\t\t\t\"from\": \"00:00:00,270\",\n"
                               "\t\t\t\t\t\t\"to\": \"00:00:01,000\"\n"
                               "\t\t\t\t\t},\n"
                               "\t\t\t\t\t\"offsets\": {\n"
                               "\t\t\t\t\t\t\"from\": 270,\n"
                               "\t\t\t\t\t\t\"to\": 1000\n"
                               "\t\t\t\t\t},\n"
                               "\t\t\t\t\t\"id\": 302,\n"
                               "\t\t\t\t\t\"p\": 1,\n"
                               "\t\t\t\t\t\"t_dtw\": -1\n"
                               "\t\t\t\t},\n"
                               "\t\t\t\t{\n"
                               "\t\t\t\t\t\"text\": \"[_TT_50]\",\n"
                               "\t\t\t\t\t\"timestamps\": {\n"
                               "\t\t\t\t\t\t\"from\": \"00:00:01,000\",\n"
                               "\t\t\t\t\t\t\"to\": \"00:00:01,000\"\n"
                               "\t\t\t\t\t},\n"
                               "\t\t\t\t\t\"offsets\": {\n"
                               "\t\t\t\t\t\t\"from\": 1000,\n"
                               "\t\t\t\t\t\t\"to\": 1000\n"
                               "\t\t\t\t\t},\n"
                               "\t\t\t\t\t\"id\": 50413,\n"
                               "\t\t\t\t\t\"p\": 1,\n"
                               "\t\t\t\t\t\"t_dtw\": -1\n"
                               "\t\t\t\t}\n"
                               "\t\t\t]\n"
                               "\t\t}\n"
                               "\t]\n"
                               "}\n";
  EXPECT_EQ(json.substr(at), expected);
  EXPECT_EQ(whisper_cli::text_document(ctx.get()), "a\xC3\xA9say \"hi\"\\\n");
}

}  // namespace
}  // namespace compat_test

namespace compat_test {
namespace {

TEST_F(CliRunTest, EnglishOnlyModelTakesEnglishWhateverTheLanguageAsked) {
  const std::string prefix = dir_.file("hi");
  const CliRun r = run({"-m", empty_model_, "-f", wav_, "-l", "hi", "-ojf", "-of", prefix});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("WARNING: model is not multilingual"), std::string::npos);
  EXPECT_NE(r.err.find("lang = en, task = transcribe"), std::string::npos) << r.err;
  EXPECT_NE(read_file(prefix + ".json").find("\t\t\"language\": \"en\",\n\t\t\"translate\": false\n"),
            std::string::npos);
}

}  // namespace
}  // namespace compat_test
