/*
 * Turns a command line into a CliParams, or ends the run with a message and an exit code. The
 * caller's params supply the defaults; a device from the environment goes over them, then the
 * arguments, or the words of one argument file, are applied from left to right. Each word is tried
 * as an input, a help or version request, an unsupported option, a switch and last an option with
 * a value. The first error stops the parse, leaving in params whatever was set before it.
 */
#include "whisper-compat/cli/cli_args.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace whisper_cli {
namespace {

// An option whose text is not a number ends the run here instead of deep inside a conversion.
struct BadNumber {
  // The option as the user spelled it, short or long, so the message repeats what was typed.
  std::string option;
  std::string value;
};

// Reads a leading integer and stops at the first character that does not fit, so "8x" gives 8.
// Text without a leading number and values beyond int's range, such as "99999999999", make stoi
// throw and end up as BadNumber.
int to_int(const std::string& option, const std::string& value) {
  try {
    std::size_t used = 0;
    const int v = std::stoi(value, &used);
    if (used == 0) {
      throw std::invalid_argument(value);
    }
    return v;
  } catch (const std::exception&) {
    // BadNumber does not derive from std::exception; parse_args() catches it by its own type,
    // outside the option loop.
    throw BadNumber{option, value};
  }
}

// Works like to_int() with stof, so "0.5" and "1e-3" are both accepted, and a value too large for
// a float becomes BadNumber.
float to_float(const std::string& option, const std::string& value) {
  try {
    std::size_t used = 0;
    const float v = std::stof(value, &used);
    if (used == 0) {
      throw std::invalid_argument(value);
    }
    return v;
  } catch (const std::exception&) {
    throw BadNumber{option, value};
  }
}

std::vector<std::string> read_argument_file(const std::string& path, bool& found) {
  std::ifstream in(path);
  // Must be read before the loop below, because reaching the end of the file also puts the stream
  // in a failed state.
  found = static_cast<bool>(in);
  std::vector<std::string> words;
  std::string word;
  // Words are split at any white space, line breaks included, and quotes have no meaning: a path
  // with a space in it becomes two arguments.
  while (in >> word) {
    words.push_back(word);
  }
  return words;
}

// Options that need a part this build does not have: what is missing, for the one-line refusal.
const char* unsupported(const std::string& arg) {
  struct Missing {
    const char* short_form;
    const char* long_form;
    const char* part;
  };
  // An option with only one spelling fills both columns with it; the tables in parse_args() do the
  // same.
  static constexpr Missing missing[] = {
      {"-oved", "--ov-e-device", "OpenVINO encoder"},
      {"-tdrz", "--tinydiarize", "speaker-turn (diarisation) model support"},
      {"--grammar", "--grammar-rule", "grammar-constrained decoding"},
      {"--grammar-penalty", "--grammar-penalty", "grammar-constrained decoding"},
      {"-dtw", "--dtw", "alignment-head (DTW) token timing"},
  };
  for (const Missing& m : missing) {
    if (arg == m.short_form || arg == m.long_form) {
      return m.part;
    }
  }
  // Null means the option is not in this table; it may still be unknown to the later ones.
  return nullptr;
}

}  // namespace

// `d` holds the values to show as defaults. Each is padded to seven columns; longer text, such as
// a model path, is not cut but pushes its description to the right.
void print_usage(const std::string& argv0, const CliParams& d, std::FILE* err) {
  std::fprintf(err, "\nusage: %s [options] file0 file1 ...\n\n", argv0.c_str());
  std::fprintf(err, "options:\n");
  std::fprintf(err, "  -h,        --help              show this help message and exit\n");
  std::fprintf(err, "  -t N,      --threads N         [%-7d] number of threads to use during computation\n",
               d.n_threads);
  std::fprintf(err, "  -p N,      --processors N      [%-7d] number of parts the audio is split into\n",
               d.n_processors);
  std::fprintf(err, "  -ot N,     --offset-t N        [%-7d] time offset in milliseconds\n", d.offset_t_ms);
  std::fprintf(err, "  -d  N,     --duration N        [%-7d] duration of audio to process in milliseconds\n",
               d.duration_ms);
  std::fprintf(err, "  -mc N,     --max-context N     [%-7d] maximum number of text context tokens to store\n",
               d.max_context);
  std::fprintf(err, "  -ml N,     --max-len N         [%-7d] maximum segment length in characters\n", d.max_len);
  std::fprintf(err, "  -sow,      --split-on-word     [%-7s] split on word rather than on token\n",
               d.split_on_word ? "true" : "false");
  std::fprintf(err, "  -bo N,     --best-of N         [%-7d] number of best candidates to keep\n", d.best_of);
  std::fprintf(err, "  -bs N,     --beam-size N       [%-7d] beam size for beam search\n", d.beam_size);
  std::fprintf(err, "  -ac N,     --audio-ctx N       [%-7d] audio context size (0 - all)\n", d.audio_ctx);
  std::fprintf(err, "  -wt N,     --word-thold N      [%-7.2f] word timestamp probability threshold\n",
               static_cast<double>(d.word_thold));
  std::fprintf(err, "  -et N,     --entropy-thold N   [%-7.2f] entropy threshold for decoder fail\n",
               static_cast<double>(d.entropy_thold));
  std::fprintf(err, "  -lpt N,    --logprob-thold N   [%-7.2f] log probability threshold for decoder fail\n",
               static_cast<double>(d.logprob_thold));
  std::fprintf(err, "  -nth N,    --no-speech-thold N [%-7.2f] no speech threshold\n",
               static_cast<double>(d.no_speech_thold));
  std::fprintf(err, "  -tp,       --temperature N     [%-7.2f] the sampling temperature, between 0 and 1\n",
               static_cast<double>(d.temperature));
  std::fprintf(err, "  -tpi,      --temperature-inc N [%-7.2f] the increment of temperature, between 0 and 1\n",
               static_cast<double>(d.temperature_inc));
  // From here on the switches print fixed text instead of reading `d`, so a default changed in
  // CliParams has to be changed here as well.
  std::fprintf(err, "  -tr,       --translate         [%-7s] translate from source language to english\n", "false");
  std::fprintf(err, "  -nf,       --no-fallback       [%-7s] do not use temperature fallback while decoding\n",
               "false");
  std::fprintf(err, "  -otxt,     --output-txt        [%-7s] output result in a text file\n", "false");
  std::fprintf(err, "  -oj,       --output-json       [%-7s] output result in a JSON file\n", "false");
  std::fprintf(err, "  -ojf,      --output-json-full  [%-7s] include more information in the JSON file\n", "false");
  std::fprintf(err, "  -ovtt,     --output-vtt        [%-7s] output result in a vtt file\n", "false");
  std::fprintf(err, "  -osrt,     --output-srt        [%-7s] output result in a srt file\n", "false");
  std::fprintf(err, "  -olrc,     --output-lrc        [%-7s] output result in a lrc file\n", "false");
  std::fprintf(err, "  -owts,     --output-words      [%-7s] output script for generating karaoke video\n", "false");
  std::fprintf(err, "  -fp,       --font-path         [%-7s] path to a monospace font for karaoke video\n",
               d.font_path.c_str());
  std::fprintf(err, "  -ocsv,     --output-csv        [%-7s] output result in a CSV file\n", "false");
  std::fprintf(err, "  -of FNAME, --output-file FNAME [%-7s] output file path (without file extension)\n", "");
  std::fprintf(err, "  -ls,       --log-score         [%-7s] log best decoder scores of tokens\n", "false");
  std::fprintf(err, "  -pc,       --print-colors      [%-7s] print colors\n", "false");
  std::fprintf(err, "             --print-confidence  [%-7s] print confidence\n", "false");
  std::fprintf(err, "  -pp,       --print-progress    [%-7s] print progress\n", "false");
  std::fprintf(err, "  -debug,    --debug-mode        [%-7s] enable debug mode\n", "false");
  std::fprintf(err, "  -np,       --no-prints         [%-7s] do not print anything other than the results\n", "false");
  std::fprintf(err, "  -ps,       --print-special     [%-7s] print special tokens\n", "false");
  std::fprintf(err, "  -nt,       --no-timestamps     [%-7s] do not print timestamps\n", "false");
  std::fprintf(err, "  -l LANG,   --language LANG     [%-7s] spoken language ('auto' for auto-detect)\n",
               d.language.c_str());
  std::fprintf(err, "  -dl,       --detect-language   [%-7s] exit after automatically detecting language\n", "false");
  std::fprintf(err, "             --prompt PROMPT     [%-7s] initial prompt\n", "");
  std::fprintf(err, "             --carry-initial-prompt [%-7s] keep the initial prompt before every window\n",
               "false");
  std::fprintf(err, "             --suppress-regex REGEX [%-7s] suppress tokens whose text matches\n", "");
  std::fprintf(err, "  -m FNAME,  --model FNAME       [%-7s] model path\n", d.model.c_str());
  std::fprintf(err, "  -f FNAME,  --file FNAME        [%-7s] input audio file path\n", "");
  std::fprintf(err, "  -ng,       --no-gpu            [%-7s] disable GPU\n", "false");
  std::fprintf(err, "  -dev N,    --device N          [%-7d] GPU device ID\n", d.gpu_device);
  std::fprintf(err, "  -fa,       --flash-attn        [%-7s] enable flash attention\n", "true");
  std::fprintf(err, "  -nfa,      --no-flash-attn     [%-7s] disable flash attention\n", "false");
  std::fprintf(err, "  -sns,      --suppress-nst      [%-7s] suppress non-speech tokens\n", "false");
  std::fprintf(err, "  --vad                          [%-7s] enable voice activity detection\n", "false");
  std::fprintf(err, "  -vm FNAME, --vad-model FNAME   [%-7s] VAD model path\n", "");
  std::fprintf(err, "  -vt N,     --vad-threshold N   [%-7.2f] VAD threshold for speech recognition\n",
               static_cast<double>(d.vad_threshold));
  std::fprintf(err, "  -vspd N,   --vad-min-speech-duration-ms N  [%-7d] VAD min speech duration\n",
               d.vad_min_speech_ms);
  std::fprintf(err, "  -vsd N,    --vad-min-silence-duration-ms N [%-7d] VAD min silence duration\n",
               d.vad_min_silence_ms);
  // Printed as a word because FLT_MAX in %.2f would put 39 digits before the point.
  std::fprintf(err, "  -vmsd N,   --vad-max-speech-duration-s N   [%-7s] VAD max speech duration\n", "FLT_MAX");
  std::fprintf(err, "  -vp N,     --vad-speech-pad-ms N           [%-7d] VAD speech padding\n", d.vad_speech_pad_ms);
  std::fprintf(err, "  -vo N,     --vad-samples-overlap N         [%-7.2f] VAD samples overlap\n",
               static_cast<double>(d.vad_samples_overlap));
  std::fprintf(err, "\n");
}

ParseOutcome parse_args(const std::vector<std::string>& input, CliParams& params, std::FILE* err,
                        const char* env_device) {
  // The first element is the program name and is used only in the usage text. An empty input is
  // allowed and parses as no arguments at all.
  const std::string argv0 = input.empty() ? "whisper-cli" : input[0];
  std::vector<std::string> args(input.begin() + (input.empty() ? 0 : 1), input.end());
  // An unset or empty variable leaves the device alone. A set one is applied before the options,
  // so a later -dev overrides it, but a value that is not a number ends the run even when -dev is
  // given.
  if (env_device != nullptr && *env_device != '\0') {
    try {
      params.gpu_device = std::stoi(env_device);
    } catch (const std::exception&) {
      std::fprintf(err, "error: invalid WHISPER_ARG_DEVICE '%s'\n", env_device);
      return {1};
    }
  }
  // The file replaces the command line only when it is the sole argument; next to others, "@name"
  // is an ordinary input. The check runs once, so an "@" word inside the file is not expanded.
  if (args.size() == 1 && !args[0].empty() && args[0][0] == '@') {
    bool found = false;
    // The file holds arguments only: its first word is not skipped as a program name. An empty
    // file is valid and leaves the defaults.
    args = read_argument_file(args[0].substr(1), found);
    if (!found) {
      std::fprintf(err, "error: failed to open argument file '%s'\n", args.empty() ? "" : args[0].c_str());
      return {1};
    }
  }
  // Copied before the first option is applied, so "-t 2 -h" shows the default thread count and not
  // 2. A device taken from the environment is already included.
  const CliParams defaults = params;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // A lone dash is an input. Without this test it would pass the next one, which looks for a
      // leading dash, and be rejected as an unknown argument.
      if (arg == "-") {
        params.inputs.push_back(arg);
        continue;
      }
      // The empty check must come first, as it guards the look at the first character. An empty
      // argument is kept as an input.
      if (arg.empty() || arg[0] != '-') {
        params.inputs.push_back(arg);
        continue;
      }
      // Takes effect only when the loop gets here: an unknown option before it ends the run with 1
      // first.
      if (arg == "-h" || arg == "--help") {
        print_usage(argv0, defaults, err);
        return {0};
      }
      if (arg == "--version") {
        std::fprintf(err, "whisper-cli version 1.9.3-dev\n");
        return {0};
      }
      // Flags without a value.
      struct Flag {
        const char* short_form;
        const char* long_form;
        bool* target;
        bool value;
      };
      // The targets point into params, so a match writes straight to the result. -fa and -nfa
      // share one field, and the later of the two wins; -ng stores false because its field says
      // whether the GPU is used.
      const Flag flags[] = {
          {"-sow", "--split-on-word", &params.split_on_word, true},
          {"-tr", "--translate", &params.translate, true},
          {"-dl", "--detect-language", &params.detect_language, true},
          {"-nf", "--no-fallback", &params.no_fallback, true},
          {"-otxt", "--output-txt", &params.output_txt, true},
          {"-oj", "--output-json", &params.output_json, true},
          {"-ojf", "--output-json-full", &params.output_json_full, true},
          {"-np", "--no-prints", &params.no_prints, true},
          {"-ps", "--print-special", &params.print_special, true},
          {"-nt", "--no-timestamps", &params.no_timestamps, true},
          {"-ng", "--no-gpu", &params.use_gpu, false},
          {"-fa", "--flash-attn", &params.flash_attn, true},
          {"-nfa", "--no-flash-attn", &params.flash_attn, false},
          {"-sns", "--suppress-nst", &params.suppress_nst, true},
          {"-osrt", "--output-srt", &params.output_srt, true},
          {"-ovtt", "--output-vtt", &params.output_vtt, true},
          {"-ocsv", "--output-csv", &params.output_csv, true},
          {"-olrc", "--output-lrc", &params.output_lrc, true},
          {"-owts", "--output-words", &params.output_wts, true},
          {"-ls", "--log-score", &params.log_score, true},
          {"-pp", "--print-progress", &params.print_progress, true},
          {"-pc", "--print-colors", &params.print_colors, true},
          {"--print-confidence", "--print-confidence", &params.print_confidence, true},
          {"--carry-initial-prompt", "--carry-initial-prompt", &params.carry_initial_prompt, true},
          {"-debug", "--debug-mode", &params.debug_mode, true},
          {"--vad", "--vad", &params.vad, true},
      };
      // Asked before the tables so that a known but unavailable option gets its reason instead of
      // "unknown argument".
      if (const char* missing = unsupported(arg); missing != nullptr) {
        std::fprintf(err, "error: %s is not supported: this build has no %s\n", arg.c_str(), missing);
        return {1};
      }
      bool matched = false;
      for (const Flag& flag : flags) {
        if (arg == flag.short_form || arg == flag.long_form) {
          *flag.target = flag.value;
          matched = true;
          break;
        }
      }
      if (matched) {
        // Full JSON is an addition to the JSON output, so asking for it turns that output on too;
        // -oj alone does not set the full form.
        if (arg == "-ojf" || arg == "--output-json-full") {
          params.output_json = true;
        }
        continue;
      }
      // Options with a value: the next argument, whatever it looks like.
      struct Valued {
        const char* short_form;
        const char* long_form;
        // Selects the cast applied to `target` below. The compiler cannot check the pair: a kind
        // that does not fit the field's type writes through the wrong pointer type.
        int kind;  // 0 text, 1 int, 2 float, 3 repeated text
        void* target;
      };
      // Kinds 0 to 2 overwrite, so the last of several wins. Kind 3 appends: "-of a -of b" keeps
      // both names, and -f adds to the same list as bare inputs, in the order given.
      const Valued valued[] = {
          {"-t", "--threads", 1, &params.n_threads},
          {"-ot", "--offset-t", 1, &params.offset_t_ms},
          {"-d", "--duration", 1, &params.duration_ms},
          {"-mc", "--max-context", 1, &params.max_context},
          {"-ml", "--max-len", 1, &params.max_len},
          {"-bo", "--best-of", 1, &params.best_of},
          {"-bs", "--beam-size", 1, &params.beam_size},
          {"-ac", "--audio-ctx", 1, &params.audio_ctx},
          {"-wt", "--word-thold", 2, &params.word_thold},
          {"-et", "--entropy-thold", 2, &params.entropy_thold},
          {"-lpt", "--logprob-thold", 2, &params.logprob_thold},
          {"-nth", "--no-speech-thold", 2, &params.no_speech_thold},
          {"-tp", "--temperature", 2, &params.temperature},
          {"-tpi", "--temperature-inc", 2, &params.temperature_inc},
          {"-of", "--output-file", 3, &params.output_names},
          {"-l", "--language", 0, &params.language},
          {"--prompt", "--prompt", 0, &params.prompt},
          {"-m", "--model", 0, &params.model},
          {"-f", "--file", 3, &params.inputs},
          {"-dev", "--device", 1, &params.gpu_device},
          {"-vm", "--vad-model", 0, &params.vad_model},
          {"-vt", "--vad-threshold", 2, &params.vad_threshold},
          {"-vspd", "--vad-min-speech-duration-ms", 1, &params.vad_min_speech_ms},
          {"-vsd", "--vad-min-silence-duration-ms", 1, &params.vad_min_silence_ms},
          {"-vmsd", "--vad-max-speech-duration-s", 2, &params.vad_max_speech_s},
          {"-vp", "--vad-speech-pad-ms", 1, &params.vad_speech_pad_ms},
          {"-vo", "--vad-samples-overlap", 2, &params.vad_samples_overlap},
          {"-p", "--processors", 1, &params.n_processors},
          {"--suppress-regex", "--suppress-regex", 0, &params.suppress_regex},
          {"-fp", "--font-path", 0, &params.font_path},
      };
      for (const Valued& option : valued) {
        if (arg != option.short_form && arg != option.long_form) {
          continue;
        }
        matched = true;
        // Reached when the option is the last word, where reading on would run past the end of
        // args.
        if (i + 1 >= args.size()) {
          std::fprintf(err, "error: option %s needs a value\n", arg.c_str());
          print_usage(argv0, defaults, err);
          return {1};
        }
        // Moving `i` on here keeps the loop from reading the value as an argument of its own. With
        // "-l -tr" the language becomes "-tr" and translation stays off. `arg` still refers to the
        // option, since args no longer changes.
        const std::string& value = args[++i];
        switch (option.kind) {
          case 0: *static_cast<std::string*>(option.target) = value; break;
          // The conversion throws before the assignment, so a bad number leaves the field as it
          // was.
          case 1: *static_cast<int*>(option.target) = to_int(arg, value); break;
          case 2: *static_cast<float*>(option.target) = to_float(arg, value); break;
          default: static_cast<std::vector<std::string>*>(option.target)->push_back(value); break;
        }
        // Leaves the search through the table; the breaks above only leave the switch.
        break;
      }
      // Inputs, switches and unsupported options have all left this pass by now, so only a word
      // found in no table gets here.
      if (!matched) {
        std::fprintf(err, "error: unknown argument: %s\n", arg.c_str());
        print_usage(argv0, defaults, err);
        return {1};
      }
    }
  } catch (const BadNumber& bad) {
    std::fprintf(err, "error: invalid number '%s' for option %s\n", bad.value.c_str(), bad.option.c_str());
    return {1};
  }
  // Makes "DE" and "de" the same language, whether it came from an option or the defaults. The
  // lambda takes unsigned char because std::tolower is undefined for negative values other than
  // EOF, which plain char can hold.
  std::transform(params.language.begin(), params.language.end(), params.language.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The empty outcome tells the caller to go on; help and version return {0} and errors {1}.
  return {};
}

}  // namespace whisper_cli
