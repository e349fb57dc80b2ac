// whisper-cli in-process: the argument parse, the run order and exit statuses, and the files it
// writes, byte for byte.

#include "whisper-compat/cli/cli_args.h"
#include "whisper-compat/cli/cli_run.h"
#include "whisper-compat/tests/compat_fixture.h"

#include "asr-core/wav_decode.h"
#include "testing/silero_models/silero_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace compat_test {
namespace {

using transcribe::testing::TempDir;
using whisper_cli::CliParams;

// Reads a stream back from its start, so the caller needs no position of its own. The flush must
// come before the rewind and the reads, since the tool has just been writing to the same handle.
// The handle stays open; run() closes it.
std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  // fread returns 0 both at the end and on an error, and either one ends the loop. Appending by
  // count keeps zero bytes inside the text.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, n);
  }
  return text;
}

// Binary mode keeps the bytes as written, which the exact comparisons below rely on. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What one in-process call of the tool left behind: its exit status and the full text of the two
// streams it was given.
struct CliRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the command line tool inside the test process. It adds the program name in front of the
// arguments and hands over two temporary files in place of standard output and standard error,
// which are read back only after run_cli has returned.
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
  // The log callback is global to the process, so whatever is installed when the tool returns is
  // dropped here. This is also what detaches a LogCapture, which has no destructor to do it. A
  // capture therefore covers one run() and must be created anew for the next.
  whisper_log_set(nullptr, nullptr);
  return result;
}

// The library's log, captured while a run lasts.
struct LogCapture {
  // Collects the log lines in the order they arrive, with nothing put between them.
  std::string text;
  // Registers this object's own address as the callback's user pointer, so the object must stay
  // where it is and outlive the run. Create it before run(), which clears the callback at its end.
  LogCapture() {
    whisper_log_set(
        [](enum ggml_log_level, const char* line, void* user) { static_cast<LogCapture*>(user)->text += line; }, this);
  }
};

// Drives the parser alone through a table of command lines. Each case gets a fresh CliParams, so
// its check sees defaults for whatever the line does not mention. Short and long spellings are
// tried in separate cases that look at the same fields.
TEST(CliArgs, EveryOptionReachesItsField) {
  // The arguments without the program name, and a predicate over the parsed result.
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const CliParams&)> check;
  };
  // A repeated single-value option keeps the last value: -m x.bin followed by --model y.bin leaves
  // y.bin. Language names are lowered, so DE becomes de. -ojf switches on output_json as well as
  // output_json_full. A value that starts with a dash, such as -dash-prefix after -of, is still
  // taken as the value.
  const std::vector<Case> cases = {
      {{"-m", "x.bin", "--model", "y.bin"}, [](const CliParams& p) { return p.model == "y.bin"; }},
      {{"-f", "a.wav", "--file", "b.wav", "c.wav"},
       [](const CliParams& p) {
         // Inputs add up instead of replacing each other, in command line order, and c.wav counts
         // as one although no -f stands directly before it.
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
         // Floats are compared exactly, so the parser has to arrive at the same float as the
         // literal. The -0.35 also shows that a negative number is read as a value and not as an
         // option.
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
         // The shortest speech length is in whole milliseconds but the longest is in seconds and
         // may have a fraction, hence 300 beside 12.5.
         return p.vad_min_speech_ms == 300 && p.vad_max_speech_s == 12.5f && p.vad_samples_overlap == 0.2f;
       }},
      {{"-dl", "-t", "3", "-bs", "1", "-bo", "2"},
       [](const CliParams& p) { return p.detect_language && p.n_threads == 3 && p.beam_size == 1 && p.best_of == 2; }},
      {{"--detect-language", "--threads", "2", "--beam-size", "4", "--best-of", "3"},
       [](const CliParams& p) { return p.detect_language && p.n_threads == 2 && p.beam_size == 4 && p.best_of == 3; }},
      {{"-tp", "0.1", "-tpi", "0.3", "-nt",  "-ml", "20",  "-sow", "-wt", "0.02", "-ac",
        "768", "-ot", "500",  "-d",  "9000", "-oj", "-ng", "-dev", "1",   "-nfa", "-ps"},
       [](const CliParams& p) {
         // -ng and -nfa are switches that turn something off: they leave use_gpu and flash_attn
         // false. The other switches in this line set their field to true.
         return p.temperature == 0.1f && p.temperature_inc == 0.3f && p.no_timestamps && p.max_len == 20 &&
                p.split_on_word && p.word_thold == 0.02f && p.audio_ctx == 768 && p.offset_t_ms == 500 &&
                p.duration_ms == 9000 && p.output_json && !p.use_gpu && p.gpu_device == 1 && !p.flash_attn &&
                p.print_special;
       }},
      {{"-osrt", "-ovtt", "-ocsv", "-olrc", "-owts", "-ls", "-pp", "-pc", "--print-confidence"},
       [](const CliParams& p) {
         return p.output_srt && p.output_vtt && p.output_csv && p.output_lrc && p.output_wts && p.log_score &&
                p.print_progress && p.print_colors && p.print_confidence;
       }},
      {{"--output-srt", "--output-vtt", "--output-csv", "--output-lrc", "--output-words", "--log-score",
        "--print-progress", "--print-colors"},
       [](const CliParams& p) {
         // The long form of -owts is --output-words, and both end in output_wts.
         return p.output_srt && p.output_vtt && p.output_csv && p.output_lrc && p.output_wts && p.log_score &&
                p.print_progress && p.print_colors;
       }},
      {{"-p", "3", "--carry-initial-prompt", "--suppress-regex", "^ [0-9]+$", "-debug", "-fp", "/f.ttf"},
       [](const CliParams& p) {
         // The pattern is stored exactly as given, including the space after the caret, which
         // matters because word tokens carry their leading space.
         return p.n_processors == 3 && p.carry_initial_prompt && p.suppress_regex == "^ [0-9]+$" && p.debug_mode &&
                p.font_path == "/f.ttf";
       }},
      {{"--processors", "2", "--debug-mode", "--font-path", "/g.ttf"},
       [](const CliParams& p) { return p.n_processors == 2 && p.debug_mode && p.font_path == "/g.ttf"; }},
      {{},
       [](const CliParams& p) {
         // An empty command line is accepted by the parser and yields the defaults. That no input
         // was named is found later by run_cli, which ends with status 2, as ExitStatuses shows.
         return p.n_processors == 1 && !p.output_srt && !p.carry_initial_prompt && p.suppress_regex.empty() &&
                p.model == "models/ggml-base.en.bin" && p.language == "en" && p.beam_size == 5 && p.best_of == 5 &&
                p.max_context == -1 && p.vad_speech_pad_ms == 30 && p.flash_attn;
       }},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) {
      joined += a + " ";
    }
    // The cases have no names, so the joined arguments identify the one that failed.
    SCOPED_TRACE(joined);
    CliParams params;
    std::vector<std::string> argv{"whisper-cli"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::FILE* err = std::tmpfile();
    // Parser messages go to the stream passed in. They are discarded here, since only the outcome
    // and the fields count.
    const whisper_cli::ParseOutcome outcome = whisper_cli::parse_args(argv, params, err);
    std::fclose(err);
    // An exit status without a value means that the tool should carry on. Help and refused command
    // lines give a value instead.
    EXPECT_FALSE(outcome.exit_status.has_value());
    EXPECT_TRUE(c.check(params));
  }
}

// An argument of the form @path is replaced by the words of that file. Spaces and line ends both
// separate words, so three options spread over two lines parse like one command line.
TEST(CliArgs, ArgumentFileSuppliesTheArguments) {
  TempDir dir;
  const std::string path = dir.file("args.txt");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // parser opens the file.
  std::ofstream(path) << "-m model.bin\n-l de -f in.wav\n";
  CliParams params;
  std::FILE* err = std::tmpfile();
  EXPECT_FALSE(whisper_cli::parse_args({"whisper-cli", "@" + path}, params, err).exit_status.has_value());
  EXPECT_EQ(params.model, "model.bin");
  EXPECT_EQ(params.language, "de");
  EXPECT_EQ(params.inputs, std::vector<std::string>{"in.wav"});
  CliParams other;
  // An argument file that cannot be opened ends the run with status 1. A second CliParams keeps
  // the values parsed above out of this call.
  EXPECT_EQ(whisper_cli::parse_args({"whisper-cli", "@" + dir.file("none.txt")}, other, err).exit_status, 1);
  std::fclose(err);
}

// Shared ground for the tests that run the whole tool. Googletest builds a new fixture for each
// test, so each starts with its own directory object, a model file without weights and a
// two-second WAV. Tests that need decoded text write a tiny model with weights themselves.
class CliRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A vocabulary of 51864 makes the model English-only; the JSON test below expects
    // "multilingual": false for it.
    empty_model_ = write_empty_model(dir_, 51864, "empty.bin");
    wav_ = dir_.file("speech.wav");
    // Two seconds at 16000 samples a second. The stream is a temporary, so the file is complete
    // when SetUp returns.
    std::ofstream(wav_, std::ios::binary) << wav_bytes(tones(2 * 16000));
  }
  // Decodes the WAV back into samples, so that an in-process decoding hears the same rounded
  // 16-bit audio as the tool instead of the exact tones. If the file cannot be decoded the result
  // is an empty vector, not a test failure at this point.
  std::vector<float> wav_samples() const {
    auto samples = asr_core::decode_wav_samples(read_file(wav_));
    return samples.has_value() ? *samples : std::vector<float>{};
  }
  TempDir dir_;
  std::string empty_model_;
  std::string wav_;
};

// Pins the exit status for each way a run can end: 0 for help and also for an input that cannot be
// decoded, 1 for a refused command line, 2 when no input can be found, 3 when the model does not
// load and 10 when processing fails.
TEST_F(CliRunTest, ExitStatuses) {
  const std::string junk = dir_.file("junk.wav");
  std::ofstream(junk) << "not audio at all";
  test_silero::SileroFile nan_vad = test_silero::make_silero(5);
  const float nan = std::nanf("");
  // Overwrites just the first four bytes of one weight tensor with a NaN. The file stays well
  // formed, and the case below expects that single value to make the run fail with status 10.
  std::memcpy(nan_vad.find("_model.decoder.rnn.bias_ih")->data.data(), &nan, sizeof nan);
  const std::string nan_vad_path = dir_.file("nan-vad.bin");
  ASSERT_TRUE(test_silero::write_silero(nan_vad_path, nan_vad));
  // err_part is looked for as a substring, so a case pins the message without the text around it.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err_part;
  };
  // For a missing value, the expected text runs from the message through the empty line to the
  // start of the usage, which fixes their order as well.
  const std::vector<Case> cases = {
      {"help", {"-h"}, 0, "usage:"},
      {"unknown option", {"--frobnicate"}, 1, "unknown argument: --frobnicate"},
      // A missing value is named, then the usage follows on standard error.
      {"missing model value", {"-f", wav_, "-m"}, 1, "error: option -m needs a value\n\nusage: whisper-cli"},
      {"missing thread count", {"-f", wav_, "-t"}, 1, "error: option -t needs a value\n\nusage: whisper-cli"},
      {"missing output prefix",
       {"-f", wav_, "-otxt", "--output-file"},
       1,
       "error: option --output-file needs a value\n\nusage: whisper-cli"},
      {"missing prompt",
       {"-m", empty_model_, "-f", wav_, "--prompt"},
       1,
       "error: option --prompt needs a value\n\nusage: whisper-cli"},
      {"missing voice threshold",
       {"-f", wav_, "--vad", "-vt"},
       1,
       "error: option -vt needs a value\n\nusage: whisper-cli"},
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
      {"vad model with a NaN weight",
       {"-m", empty_model_, "-f", wav_, "--vad", "-vm", nan_vad_path},
       10,
       "failed to process audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    // This holds for the runs that end with status 0 too: help prints to standard error, and the
    // junk input gives no segments to print.
    EXPECT_EQ(r.out, "") << "messages and the usage go to standard error";
  }
  // Without -of the output name is the input path plus the extension, so these two paths are where
  // files would have appeared for the cases above that pass -otxt.
  EXPECT_FALSE(std::filesystem::exists(wav_ + ".txt")) << "a refused command line writes nothing";
  EXPECT_FALSE(std::filesystem::exists(junk + ".txt")) << "no output for an input that cannot be read";
  // The valid -f and -otxt come before the unknown option. A parser that acted on options while
  // still reading them would already have left a file behind.
  const CliRun unknown = run({"-f", wav_, "-otxt", "--frobnicate"});
  EXPECT_NE(unknown.err.find("\nusage: whisper-cli [options] file0 file1 ...\n"), std::string::npos) << unknown.err;
  EXPECT_EQ(unknown.out, "");
  EXPECT_FALSE(std::filesystem::exists(wav_ + ".txt"));
}

// A file that cannot be written is named with the system's reason; the run goes on with the
// other files and the next input, and ends with status 1.
TEST_F(CliRunTest, FailedWritesAreReportedAndTheRestIsWritten) {
  // Two obstacles: a regular file that is later used as if it were a folder, and a folder that
  // sits exactly where the text output for the prefix "taken" should go.
  std::ofstream(dir_.file("plain")) << "a file, not a folder";
  std::filesystem::create_directory(dir_.file("taken.txt"));
  // Each output flag with the extension it writes. -ls ends in .score.txt, so for the prefix
  // "taken" it does not collide with the folder taken.txt.
  const std::vector<std::pair<const char*, const char*>> outputs = {
      {"-otxt", ".txt"}, {"-ovtt", ".vtt"}, {"-osrt", ".srt"}, {"-owts", ".wts"},
      {"-ocsv", ".csv"}, {"-oj", ".json"},  {"-olrc", ".lrc"}, {"-ls", ".score.txt"},
  };
  // The error is an errno value; its strerror text is what the tool's message must contain.
  struct Case {
    const char* name;
    std::string prefix;
    std::vector<std::string> failing;  // extensions whose file cannot be written, with the reason
    int error;
  };
  // With an unusable parent folder none of the files can be written, so those cases expect all the
  // extensions to fail.
  std::vector<std::string> every;
  for (const auto& [flag, extension] : outputs) {
    every.push_back(extension);
  }
  // The first case also fixes that a missing output folder is reported and not created. In the
  // third only one of the files is blocked and the others must still be written beside the folder.
  const Case cases[] = {
      {"folder that does not exist", dir_.file("absent") + "/out", every, ENOENT},
      {"parent is a file", dir_.file("plain") + "/out", every, ENOTDIR},
      {"one target is a folder", dir_.file("taken"), {".txt"}, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are an array and c refers into it, so the pointer difference is the case's index.
    // This gives good-0, good-1 and good-2, and no case can find files left by an earlier one.
    const std::string good = dir_.file(std::string("good-") + std::to_string(&c - cases));
    // Output names pair with inputs by position: the first -f goes to the failing prefix and the
    // second to the good one. The same WAV serves for both, so only the output paths differ.
    std::vector<std::string> args = {"-m", empty_model_, "-f", wav_, "-f", wav_, "-of", c.prefix, "-of", good, "-np"};
    for (const auto& [flag, extension] : outputs) {
      args.push_back(flag);
    }
    const CliRun r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const auto& [flag, extension] : outputs) {
      SCOPED_TRACE(extension);
      const std::string path = c.prefix + extension;
      const bool fails = std::find(c.failing.begin(), c.failing.end(), extension) != c.failing.end();
      const std::string line = std::string("failed to write '") + path + "': " + std::strerror(c.error) + "\n";
      // Comparing with fails checks both directions: the line must be there for a blocked file and
      // must be absent for a written one.
      EXPECT_EQ(r.err.find(line) != std::string::npos, fails) << r.err;
      // A plain existence check would not do here, because the folder taken.txt exists although no
      // file was written to it.
      EXPECT_EQ(std::filesystem::is_regular_file(path), !fails);
      // No file with .tmp added to the output path may remain, whether the write failed or
      // succeeded.
      EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
      EXPECT_TRUE(std::filesystem::is_regular_file(good + extension)) << "the next input's files are written";
    }
    // Counts the messages over the whole error text. This catches a file reported twice, or a
    // report about the good prefix, which the search for exact lines above would let pass.
    std::size_t lines = 0;
    for (std::size_t at = r.err.find("failed to write"); at != std::string::npos;
         at = r.err.find("failed to write", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.failing.size()) << "one line per file that failed";
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("taken.txt"))) << "a folder in the way is left alone";
}

// The three contents are a model file cut in half, four bytes with nothing after them, and an
// empty file. Each must end in status 3, the same as a model file that does not exist.
TEST_F(CliRunTest, DamagedModelFilesEndWithStatusThree) {
  test_whisper::TinyWhisper model = tiny_model(51864, 2);
  const std::string good = test_whisper::legacy_bytes(legacy_file(model));
  const std::string path = dir_.file("bad.bin");
  for (const std::string& bytes : {good.substr(0, good.size() / 2), std::string("lmgg"), std::string()}) {
    ASSERT_TRUE(test_whisper::write_bytes_to(path, bytes));
    EXPECT_EQ(run({"-m", path, "-f", wav_}).status, 3);
  }
}

// With no weights there are no segments, so the text file is empty and the JSON consists of its
// frame alone. That makes it possible to compare the whole document, with its tabs and its key
// order.
TEST_F(CliRunTest, TextAndFullJsonOfAModelWithoutWeights) {
  const std::string prefix = dir_.file("out");
  const CliRun r = run({"-m", empty_model_, "-f", wav_, "-otxt", "-ojf", "-of", prefix, "-np"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(prefix + ".txt"), "");
  // The system information is asked from the library because it depends on the machine. The model
  // path is inserted without escaping, so this comparison needs a temporary path free of quotes
  // and backslashes.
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
  // -np removes the banner but not the messages that name the saved files.
  EXPECT_NE(r.err.find("output_txt: saving output to '" + prefix + ".txt'"), std::string::npos);
  EXPECT_NE(r.err.find("output_json: saving output to '" + prefix + ".json'"), std::string::npos);
  EXPECT_EQ(r.err.find("main: processing"), std::string::npos) << "-np silences the banner";
}

// The detected language is reported through the library's log and not on standard output. The
// first run expects the line; the second adds -np and expects it to be gone from the log.
TEST_F(CliRunTest, DetectLanguageLineAndItsSilencing) {
  {
    // The inner block ends this capture's life before the second one is installed. run() has
    // already cleared the callback by then, so nothing points to the destroyed object.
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

// Decodes the same sound twice, once through the tool and once through the library, and compares
// the texts. The expected words are not written down, since they depend on the weights of the tiny
// model.
TEST_F(CliRunTest, SegmentsOfATinyModelInTheTextFileAndOnStandardOutput) {
  const std::string model_path = write_model(dir_, tiny_model(51864, 13), "tiny.bin");
  const std::string prefix = dir_.file("tiny-out");
  // -bs 1 selects greedy decoding and -nf stops retries at higher temperatures. The in-process
  // call below matches this with the greedy strategy and a temperature_inc of 0; other settings
  // could give other text.
  const CliRun r = run({"-m", model_path, "-f", wav_, "-otxt", "-ojf", "-of", prefix, "-np", "-bs", "1", "-nf"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same decoding in-process gives the segments the files must hold.
  ContextPtr ctx = load(model_path);
  ASSERT_NE(ctx, nullptr);
  // These are the exact tones, while the tool reads them after rounding to 16 bits. Only texts are
  // compared below, no times.
  const std::vector<float> audio = tones(2 * 16000);
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.temperature_inc = 0.0f;
  p.token_timestamps = true;
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  // Without at least one segment the loop below would check nothing.
  ASSERT_GT(whisper_full_n_segments(ctx.get()), 0);
  std::string lines;
  for (int i = 0; i < whisper_full_n_segments(ctx.get()); ++i) {
    std::string text = whisper_full_get_segment_text(ctx.get(), i);
    // The text file drops the blanks in front of each segment: " abc" becomes the line "abc". If a
    // segment holds nothing but blanks, the search finds no position and the cut starts at the
    // end, which leaves an empty line.
    lines +=
        text.substr(text.find_first_not_of(" \t") == std::string::npos ? text.size() : text.find_first_not_of(" \t")) +
        "\n";
    // Standard output keeps the leading blank, after the closing bracket of the times and two
    // spaces.
    EXPECT_NE(r.out.find("]  " + text + "\n"), std::string::npos) << "segment " << i << " on standard output";
  }
  EXPECT_EQ(read_file(prefix + ".txt"), lines);
  EXPECT_EQ(r.out.substr(0, 2), "\n[") << "one empty line before the first segment";
  const std::string json = read_file(prefix + ".json");
  EXPECT_NE(json.find("\t\t\t\"tokens\": [\n\t\t\t\t{\n\t\t\t\t\t\"text\": "), std::string::npos);
  // t_dtw stays at -1 for tokens without an alignment time; the -dtw option is refused by this
  // tool.
  EXPECT_NE(json.find("\"t_dtw\": -1\n"), std::string::npos);
}

}  // namespace
}  // namespace compat_test

#include "whisper-compat/detail/context.h"

namespace compat_test {
namespace {

// Forces the model to say a fixed token sequence and compares the resulting JSON byte for byte.
// Three vocabulary entries are replaced so that the text holds a character split over two tokens,
// as well as quotes and a backslash that need escaping.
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
  // The script, one token per step. beg is the timestamp token for 0 s and each following id adds
  // 0.02 s, so beg + 50 ends the segment at 1 s. In the expected JSON these are the ids 50363 and
  // 50413.
  const std::vector<whisper_token> order = {beg, 0, 300, 301, 302, beg + 50, whisper_token_eot(ctx.get())};
  // The callback replaces the model's scores and writes only the entries it wants; the expected p
  // of 1 relies on the rest of the row already being negligible. It captures the script by
  // reference, so it may be called only while this test body runs.
  ctx->state->logits_override = [&](int decoder, const std::vector<whisper_token>& tokens, float* row) {
    if (decoder < 0) {
      row[0] = 0.0f;
      return;
    }
    // The number of tokens decoded so far is the index of the next one: after two tokens comes
    // 300. Once the script is used up the index stays on its last entry, so each further step
    // yields the end token.
    row[order[std::min(tokens.size(), order.size() - 1)]] = 0.0f;
  };
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // Needed for the start and end of each single token in the expected JSON.
  p.token_timestamps = true;
  p.print_progress = false;
  const std::vector<float> audio = tones(2 * 16000);
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  const std::string json = whisper_cli::json_document(ctx.get(), "m.bin", "en", false, true);
  const std::string head = "\t\"transcription\": [\n";
  // The comparison starts at the transcription, since the part before it includes the machine's
  // system information.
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
  // The weights add up to 11.01 for 100 ticks, about 9.08 ticks for a weight of 1. So "a" ends at
  // 9 ticks (90 ms), the second half of "é" at 27 ticks (270 ms), and the last word fills the rest
  // up to 1000 ms. Taking everything to the end of the string covers the closing brackets too.
  EXPECT_EQ(json.substr(at), expected);
  // The text file has the two halves of "é" next to each other, leaves out the timestamp tokens
  // and escapes nothing.
  EXPECT_EQ(whisper_cli::text_document(ctx.get()), "a\xC3\xA9say \"hi\"\\\n");
}

}  // namespace
}  // namespace compat_test

namespace compat_test {
namespace {

// The language code is valid, so the run is not refused as it is for klingon. The tool warns and
// falls back to English, and the JSON reports the language that was used, not the one asked for.
// -np is left out because the banner is checked.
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

#include "whisper-compat/cli/cli_formats.h"

namespace compat_test {
namespace {

// Two segments a minute in (the decoding starts at 61 s of a 63 s input): " Hello, world" from
// 61 to 62 s and " it's \"hi\"" from 62 to 63 s, every token certain except " world" (0.75).
class HandWorkedSegments : public ::testing::Test {
 protected:
  // Builds the two segments by scripting the model's scores, so each format can be compared with
  // text worked out by hand. If one of the ASSERT checks fails here, googletest skips the test
  // body, so the tests can rely on ctx_ being loaded.
  void SetUp() override {
    test_whisper::LegacyFile file = legacy_file(tiny_model(51864, 12));
    file.vocab[300] = " Hello,";
    file.vocab[301] = " world";
    file.vocab[302] = " it's \"hi\"";
    const std::string path = dir_.file("tiny.bin");
    ASSERT_TRUE(test_whisper::write_bytes_to(path, test_whisper::legacy_bytes(file)));
    ctx_ = load(path);
    ASSERT_NE(ctx_, nullptr);
    const whisper_token beg = whisper_token_beg(ctx_.get());
    using Step = std::vector<std::pair<whisper_token, float>>;
    // Maps the tokens decoded so far to the probabilities of the next one. The first beg + 50
    // closes the first segment at 1 s and the second opens the next segment there; beg + 100
    // closes that one at 2 s. Greedy decoding takes " world" at 0.75 over token 1 at 0.25, which
    // is where the one uncertain score comes from.
    const std::map<std::vector<whisper_token>, Step> next = {
        {{}, {{beg, 1.0f}}},
        {{beg}, {{300, 1.0f}}},
        {{beg, 300}, {{301, 0.75f}, {1, 0.25f}}},
        {{beg, 300, 301}, {{beg + 50, 1.0f}}},
        {{beg, 300, 301, beg + 50}, {{beg + 50, 1.0f}}},
        {{beg, 300, 301, beg + 50, beg + 50}, {{302, 1.0f}}},
        {{beg, 300, 301, beg + 50, beg + 50, 302}, {{beg + 100, 1.0f}}},
    };
    const whisper_token eot = whisper_token_eot(ctx_.get());
    // The script and the end token are captured by value because the callback stays in the context
    // after SetUp has returned, and the tests call whisper_full again.
    ctx_->state->logits_override = [next, eot](int decoder, const std::vector<whisper_token>& tokens, float* row) {
      if (decoder < 0) {
        row[0] = 0.0f;
        return;
      }
      // The whole history is the key, so a decoding that leaves the script, or reaches its end,
      // finds no entry and is given the end token.
      const auto it = next.find(tokens);
      if (it == next.end()) {
        row[eot] = 0.0f;
        return;
      }
      for (const auto& [id, p] : it->second) {
        // Scores are logarithms: each step's probabilities add up to 1, so normalising the
        // exponentials gives back 0.75 and 0.25 unchanged.
        row[id] = std::log(p);
      }
    };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.token_timestamps = true;
    p.print_progress = false;
    // Starting at 61 s puts every time past the first minute, which exercises the minute fields.
    // The scripted marks at 1 s and 2 s then mean 62 s and 63 s, the end of the audio.
    p.offset_ms = 61000;
    const std::vector<float> audio = tones(63 * 16000);
    ASSERT_EQ(whisper_full(ctx_.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
    ASSERT_EQ(whisper_full_n_segments(ctx_.get()), 2);
  }
  // Members are destroyed in reverse order, so the context goes before the directory object that
  // its model file came from.
  TempDir dir_;
  ContextPtr ctx_;
};

// In the karaoke script each line is drawn in grey for its whole span, then in green once per
// token with the text growing. The weights are 7.01 and 5.01, the comma counting 2, so the switch
// is at 7.01 / 12.02 = 0.58 s. The apostrophe is escaped for the filter and for the shell: after
// the shell has removed its quoting, the filter reads it\\\'s.
TEST_F(HandWorkedSegments, EachFormatsExactLayout) {
  // Token times of the karaoke script: " Hello," and " world" share 61-62 s by text weight
  // (7.01 and 5.01), so " world" starts at 61.58 s.
  const std::string karaoke =
      "#!/bin/bash\n\nffmpeg -i 'my '\\''talk'\\''.wav' -f lavfi -i "
      "'color=size=1200x120:duration=63.00:rate=25:color=black' -vf '"
      "drawtext=fontfile=/fonts/mono.ttf:expansion=none:fontsize=24:fontcolor=gray:x=20:y=(h-text_h)/2:"
      "text=Hello\\, world:enable=between(t\\,61.00\\,62.00), "
      "drawtext=fontfile=/fonts/mono.ttf:expansion=none:fontsize=24:fontcolor=lightgreen:x=20:y=(h-text_h)/2:"
      "text=Hello\\,:enable=between(t\\,61.00\\,61.58), "
      "drawtext=fontfile=/fonts/mono.ttf:expansion=none:fontsize=24:fontcolor=lightgreen:x=20:y=(h-text_h)/2:"
      "text=Hello\\, world:enable=between(t\\,61.58\\,62.00), "
      "drawtext=fontfile=/fonts/mono.ttf:expansion=none:fontsize=24:fontcolor=gray:x=20:y=(h-text_h)/2:"
      "text=it\\\\\\'\\''s \"hi\":enable=between(t\\,62.00\\,63.00), "
      "drawtext=fontfile=/fonts/mono.ttf:expansion=none:fontsize=24:fontcolor=lightgreen:x=20:y=(h-text_h)/2:"
      "text=it\\\\\\'\\''s \"hi\":enable=between(t\\,62.00\\,63.00)"
      "' -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -y 'out.mp4'\n";
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string expected;
  };
  whisper_context* ctx = ctx_.get();
  // The same second is written as 00:01:01,000 in srt, 00:01:01.000 in vtt, 61000 in csv and
  // 01:01.00 in lrc. The csv doubles the quotes inside a field. The score list includes the
  // timestamp tokens, with one [_TT_50] although the script gives it twice.
  const Case cases[] = {
      // Cues and fields keep the segment's leading space; the text file and the lyrics drop it.
      {"srt", [&] { return whisper_cli::srt_document(ctx); },
       "1\n00:01:01,000 --> 00:01:02,000\n Hello, world\n\n"
       "2\n00:01:02,000 --> 00:01:03,000\n it's \"hi\"\n\n"},
      {"vtt", [&] { return whisper_cli::vtt_document(ctx); },
       "WEBVTT\n\n"
       "00:01:01.000 --> 00:01:02.000\n Hello, world\n\n"
       "00:01:02.000 --> 00:01:03.000\n it's \"hi\"\n\n"},
      {"csv", [&] { return whisper_cli::csv_document(ctx); },
       "start,end,text\n61000,62000,\" Hello, world\"\n62000,63000,\" it's \"\"hi\"\"\"\n"},
      {"lrc", [&] { return whisper_cli::lrc_document(ctx); },
       "[by:whisper-cli]\n[01:01.00]Hello, world\n[01:02.00]it's \"hi\"\n"},
      {"txt", [&] { return whisper_cli::text_document(ctx); }, "Hello, world\nit's \"hi\"\n"},
      {"score", [&] { return whisper_cli::score_document(ctx); },
       "[_BEG_]\t1\n Hello,\t1\n world\t0.75\n[_TT_50]\t1\n it's \"hi\"\t1\n[_TT_100]\t1\n"},
      {"karaoke", [&] { return whisper_cli::karaoke_script(ctx, "my 'talk'.wav", "out.mp4", "/fonts/mono.ttf", 63.0); },
       karaoke},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make(), c.expected);
  }
}

TEST_F(HandWorkedSegments, HoursAndEmptyResults) {
  EXPECT_EQ(whisper_cli::clock_text(0, ','), "00:00:00,000");
  // Times are counted in ticks of 10 ms. 366101 is 360000 for an hour, 6000 for a minute, 100 for
  // a second and one tick left over, which prints as 010.
  EXPECT_EQ(whisper_cli::clock_text(366101, '.'), "01:01:01.010");
  const std::vector<float> audio = tones(16000);
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.print_progress = false;
  p.detect_language = true;  // decodes nothing
  // A new call replaces the two segments made in SetUp, so the same context now holds an empty
  // result.
  ASSERT_EQ(whisper_full(ctx_.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_EQ(whisper_full_n_segments(ctx_.get()), 0);
  // Without segments each format comes down to its fixed head. srt has none and is empty.
  EXPECT_EQ(whisper_cli::srt_document(ctx_.get()), "");
  EXPECT_EQ(whisper_cli::vtt_document(ctx_.get()), "WEBVTT\n\n");
  EXPECT_EQ(whisper_cli::csv_document(ctx_.get()), "start,end,text\n");
  EXPECT_EQ(whisper_cli::lrc_document(ctx_.get()), "[by:whisper-cli]\n");
}

// The tiny model through the tool: each output flag writes its file under the prefix, holding
// what the same decoding gives in-process.
TEST_F(CliRunTest, EachOutputFlagWritesItsFile) {
  const std::string model_path = write_model(dir_, tiny_model(51864, 13), "tiny.bin");
  ContextPtr ctx = load(model_path);
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> audio = wav_samples();  // the tool hears the WAV's 16-bit samples
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // This and the greedy strategy mirror -bs 1 -nf in the runs below.
  p.temperature_inc = 0.0f;
  // The karaoke script takes its colour changes from token times, so they have to be computed here
  // too.
  p.token_timestamps = true;
  p.print_progress = false;
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_GT(whisper_full_n_segments(ctx.get()), 0);
  whisper_context* c = ctx.get();
  const std::string prefix = dir_.file("each");
  // format is the name used in the "output_" message. It differs from the extension for -ls, which
  // reports score but writes .score.txt.
  struct Case {
    const char* flag;
    const char* extension;
    const char* format;
    std::function<std::string()> expected;
  };
  // The karaoke script names a video beside the prefix, uses the default font of a fresh CliParams
  // and gets the WAV's length, 2.0 s. The last argument of json_document is false because -oj,
  // unlike -ojf, leaves out the tokens.
  const Case cases[] = {
      {"-otxt", ".txt", "txt", [&] { return whisper_cli::text_document(c); }},
      {"-ovtt", ".vtt", "vtt", [&] { return whisper_cli::vtt_document(c); }},
      {"-osrt", ".srt", "srt", [&] { return whisper_cli::srt_document(c); }},
      {"-owts", ".wts", "wts",
       [&] { return whisper_cli::karaoke_script(c, wav_, prefix + ".mp4", CliParams{}.font_path, 2.0); }},
      {"-ocsv", ".csv", "csv", [&] { return whisper_cli::csv_document(c); }},
      {"-oj", ".json", "json", [&] { return whisper_cli::json_document(c, model_path, "en", false, false); }},
      {"-olrc", ".lrc", "lrc", [&] { return whisper_cli::lrc_document(c); }},
      {"-ls", ".score.txt", "score", [&] { return whisper_cli::score_document(c); }},
  };
  // Each flag runs on its own, so a file cannot be the by-product of another flag. The expected
  // text is produced from the context decoded above, which the tool's runs do not share.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flag);
    const CliRun r = run({"-m", model_path, "-f", wav_, k.flag, "-of", prefix, "-np", "-bs", "1", "-nf"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string path = prefix + k.extension;
    EXPECT_EQ(read_file(path), k.expected());
    EXPECT_NE(r.err.find(std::string("output_") + k.format + ": saving output to '" + path + "'"), std::string::npos)
        << r.err;
    // Removed so that the combined run below starts without files from these runs.
    std::filesystem::remove(path);
  }
  // All at once: the files come in the fixed order.
  const CliRun all = run({"-m", model_path, "-f", wav_, "-olrc", "-ocsv", "-osrt", "-ovtt", "-otxt", "-of", prefix,
                          "-np", "-bs", "1", "-nf"});
  ASSERT_EQ(all.status, 0);
  // The flags above were given in the opposite order. Each search starts where the previous
  // message was found, so a message that comes too early is not seen. When one is missing the
  // position stays put, and the remaining formats are still checked.
  std::size_t at = 0;
  for (const char* format : {"txt", "vtt", "srt", "csv", "lrc"}) {
    const std::size_t next = all.err.find(std::string("output_") + format + ":", at);
    EXPECT_NE(next, std::string::npos) << format;
    at = next == std::string::npos ? at : next;
  }
}

// Printing: colours and confidence only add terminal styles around the tokens; progress goes to
// standard error.
TEST_F(CliRunTest, PrintingFlags) {
  const std::string model_path = write_model(dir_, tiny_model(51864, 13), "tiny.bin");
  const std::vector<std::string> base = {"-m", model_path, "-f", wav_, "-np", "-bs", "1", "-nf"};
  // Adds flags to the common command line, so each run differs from the plain one in the tested
  // flag alone.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  };
  // Removes terminal style sequences: the escape character, a bracket, digits and semicolons, and
  // a closing m. If the remainder equals the plain output, the flag added nothing but styles.
  auto unstyled = [](const std::string& text) { return std::regex_replace(text, std::regex("\033\\[[0-9;]*m"), ""); };
  const CliRun plain = with({});
  ASSERT_EQ(plain.status, 0);
  ASSERT_NE(plain.out, "");
  const CliRun colours = with({"-pc"});
  // The sequence 38;5; selects a foreground colour from the terminal's 256-colour palette.
  EXPECT_NE(colours.out.find("\033[38;5;"), std::string::npos);
  EXPECT_EQ(unstyled(colours.out), plain.out);
  const CliRun confidence = with({"--print-confidence"});
  EXPECT_NE(confidence.out.find("\033["), std::string::npos) << "the random model is unsure of some tokens";
  EXPECT_EQ(unstyled(confidence.out), plain.out);
  const CliRun progress = with({"-pp"});
  EXPECT_EQ(progress.out, plain.out);
  // Progress is shown although the base command line has -np, and its number is padded to three
  // places. Standard output stays the same as in the plain run.
  EXPECT_NE(progress.err.find("whisper-cli: progress =   0%\n"), std::string::npos) << progress.err;
  EXPECT_NE(progress.err.find("whisper-cli: progress = 100%\n"), std::string::npos) << progress.err;
  EXPECT_EQ(plain.err.find("progress ="), std::string::npos);
}

// -nt decodes without timestamp tokens (the prompt ends with the no-timestamps token), which is
// another decoding than the timestamped one, not only another print.
TEST_F(CliRunTest, NoTimestampsChangesTheDecoding) {
  const std::string model_path = write_model(dir_, tiny_model(51864, 13), "tiny.bin");
  ContextPtr ctx = load(model_path);
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> audio = wav_samples();
  // Both decodings use one context and each call replaces the previous result, so the text is
  // returned as a string before the next call. The check is an EXPECT because googletest's ASSERT
  // macros cannot be used in a function that returns a value.
  auto decode = [&](bool no_timestamps) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.temperature_inc = 0.0f;
    p.no_timestamps = no_timestamps;
    p.print_progress = false;
    EXPECT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
    return whisper_cli::text_document(ctx.get());
  };
  const std::string timed = decode(false);
  const std::string untimed = decode(true);
  // If both texts were the same, the comparison of the file with the untimed text could not show
  // which decoding the tool had used.
  ASSERT_NE(timed, untimed) << "the model must decode differently without timestamps";
  const std::string prefix = dir_.file("nt");
  const CliRun r = run({"-m", model_path, "-f", wav_, "-nt", "-otxt", "-ojf", "-of", prefix, "-np", "-bs", "1", "-nf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(prefix + ".txt"), untimed);
  const std::string json = read_file(prefix + ".json");
  EXPECT_EQ(json.find("[_TT_"), std::string::npos) << "no timestamp token is sampled";
  EXPECT_EQ(json.find("[_BEG_]"), std::string::npos);
  // With no timestamp tokens to mark an end, the segment spans the whole 30 s window, 0 to 30000
  // ms, although the audio lasts only 2 s.
  EXPECT_NE(json.find("\t\t\t\"offsets\": {\n\t\t\t\t\"from\": 0,\n\t\t\t\t\"to\": 30000\n"), std::string::npos)
      << "the window's segment starts with the window, not at a time before the audio: " << json;
  EXPECT_EQ(r.out.find("-->"), std::string::npos) << "-nt prints the texts alone";
}

// Options that the tool knows but cannot carry out end with status 1 and say which part the build
// lacks, so the user is not left with output that ignores the request.
TEST_F(CliRunTest, FlagsThatNeedMissingPartsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"-oved", "GPU"}, "error: -oved is not supported: this build has no OpenVINO encoder\n"},
      {{"-tdrz"}, "error: -tdrz is not supported: this build has no speaker-turn (diarisation) model support\n"},
      {{"--grammar", "g.gbnf"}, "error: --grammar is not supported: this build has no grammar-constrained decoding\n"},
      {{"-dtw", "tiny"}, "error: -dtw is not supported: this build has no alignment-head (DTW) token timing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The rest of the command line is complete and asks for a text file, so the refused flag is
    // the only reason for the run to stop.
    std::vector<std::string> args = {"-m", empty_model_, "-f", wav_, "-otxt", "-of", dir_.file("refused")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun r = run(args);
    EXPECT_EQ(r.status, 1);
    // The whole error text is compared: unlike an unknown option or a missing value, a refused
    // option is not followed by the usage.
    EXPECT_EQ(r.err, c.line) << "one line, nothing else";
    EXPECT_FALSE(std::filesystem::exists(dir_.file("refused.txt")));
  }
}

// Covers flags that need a real run: two processors, a suppression pattern, the carried prompt and
// debug mode. The first run leaves out -np because the processor count is read from the banner.
TEST_F(CliRunTest, ProcessorsSuppressionAndTheRestOfTheFlags) {
  const std::string model_path = write_model(dir_, tiny_model(51864, 13), "tiny.bin");
  const std::string prefix = dir_.file("rest");
  const CliRun two = run({"-m", model_path, "-f", wav_, "-p", "2", "-otxt", "-of", prefix, "-bs", "1", "-nf"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_NE(two.err.find(" threads, 2 processors, "), std::string::npos) << two.err;
  // A pattern that matches every text token leaves nothing to say.
  const CliRun plain = run({"-m", model_path, "-f", wav_, "-otxt", "-of", prefix, "-np", "-bs", "1", "-nf"});
  ASSERT_EQ(plain.status, 0);
  // The plain run has to produce text, otherwise an empty file after the suppressed run would
  // prove nothing. All the runs write to the same prefix, so the last one must also replace this
  // text with an empty file.
  ASSERT_NE(read_file(prefix + ".txt"), "");
  // The prompt options and -debug come along to show that they are accepted together and that the
  // prompt's own text does not end up in the output.
  const CliRun banned = run({"-m", model_path, "-f", wav_, "--suppress-regex", ".*", "-otxt", "-of", prefix, "-np",
                             "-bs", "1", "-nf", "--carry-initial-prompt", "--prompt", "hello", "-debug"});
  ASSERT_EQ(banned.status, 0) << banned.err;
  EXPECT_EQ(read_file(prefix + ".txt"), "");
}

}  // namespace
}  // namespace compat_test
