/*
 * Carries one command from its arguments to an exit status. It parses the options, drops inputs
 * that do not exist, loads the model once and then handles the inputs in turn: decode the audio,
 * transcribe it, write the wanted formats. During transcription whisper calls back into this code,
 * which prints new segments to `out` and progress to `err`. The results live in the context, so
 * each input's documents must be made before the next input is transcribed.
 */
#include "whisper-compat/cli/cli_run.h"

#include "whisper-compat/cli/cli_args.h"
#include "whisper-compat/cli/cli_formats.h"

#include "asr-core/wav_decode.h"
#include "support/fs/atomic_write.h"
#include "whisper.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>

namespace whisper_cli {
namespace {

// Installed as whisper's log callback to drop its messages.
void silent_log(enum ggml_log_level /*level*/, const char* /*text*/, void* /*user_data*/) {}

// What the segment callback needs, handed over through its user_data pointer. `printed_any` is the
// only field that changes during a run.
struct SegmentPrinter {
  std::FILE* out = nullptr;
  bool timestamps = true;
  bool special = false;
  bool colours = false;
  bool confidence = false;
  bool printed_any = false;
};

// 256-colour codes from red (unlikely) to green (likely).
constexpr int kPalette[] = {196, 202, 208, 214, 220, 226, 190, 154, 118, 82};

void print_token(const SegmentPrinter& printer, const char* text, float p) {
  if (printer.colours) {
    const int n = static_cast<int>(std::size(kPalette));
    // Cubing the probability spreads the high values over more colours: 0.5 gives 1.25 and entry
    // 1, while 0.9 gives 7.29 and entry 7. A probability of 1 gives 10, which the clamp brings
    // back to the last entry, 9.
    const int k = std::clamp(static_cast<int>(std::pow(static_cast<double>(p), 3.0) * n), 0, n - 1);
    std::fprintf(printer.out, "\033[38;5;%dm%s\033[0m", kPalette[k], text);
  } else if (p < 0.33f) {
    std::fprintf(printer.out, "\033[1;4m%s\033[0m", text);  // unlikely: bold and underlined
  } else if (p < 0.66f) {
    std::fprintf(printer.out, "\033[4m%s\033[0m", text);  // middling: underlined
  } else {
    std::fputs(text, printer.out);
  }
}

// Called by whisper whenever segments are added. The new ones are the last n_new of all segments:
// with 5 in total and 2 new, the loop prints indices 3 and 4.
void print_new_segments(whisper_context* ctx, whisper_state* /*state*/, int n_new, void* user_data) {
  auto* printer = static_cast<SegmentPrinter*>(user_data);
  const int n = whisper_full_n_segments(ctx);
  const whisper_token eot = whisper_token_eot(ctx);
  for (int i = n - n_new; i < n; ++i) {
    // One empty line sets the transcript apart, printed once per input and only if there is a
    // segment.
    if (!printer->printed_any) {
      std::fputs("\n", printer->out);
      printer->printed_any = true;
    }
    if (printer->timestamps) {
      std::fprintf(printer->out, "[%s --> %s]  ", clock_text(whisper_full_get_segment_t0(ctx, i), '.').c_str(),
                   clock_text(whisper_full_get_segment_t1(ctx, i), '.').c_str());
    }
    // Styling depends on each token's probability, so these modes print token by token instead of
    // the segment's text at once.
    if (printer->colours || printer->confidence) {
      for (int j = 0; j < whisper_full_n_tokens(ctx, i); ++j) {
        const whisper_token_data token = whisper_full_get_token_data(ctx, i, j);
        // Ids from end-of-text upwards are special tokens, shown only on request.
        if (token.id < eot || printer->special) {
          print_token(*printer, whisper_full_get_token_text(ctx, i, j), token.p);
        }
      }
    } else {
      std::fputs(whisper_full_get_segment_text(ctx, i), printer->out);
    }
    // Without timestamps the segments run on as continuous text.
    if (printer->timestamps) {
      std::fputs("\n", printer->out);
    }
    // Makes each segment visible at once, even when the output is a pipe or a file with a large
    // buffer.
    std::fflush(printer->out);
  }
}

struct ProgressPrinter {
  std::FILE* err = nullptr;
  // Starts below any percentage, so that 0 % is reported too.
  int last = -1;
};

void print_progress(whisper_context* /*ctx*/, whisper_state* /*state*/, int progress, void* user_data) {
  auto* printer = static_cast<ProgressPrinter*>(user_data);
  // Skips a call that repeats the last percentage, which would print the same line again.
  if (progress != printer->last) {
    std::fprintf(printer->err, "whisper-cli: progress = %3d%%\n", progress);
    printer->last = progress;
  }
}

// WAV only: the project's decoder parses, mixes down and resamples to 16 kHz.
bool read_audio(const std::string& path, std::vector<float>& samples) {
  std::string bytes;
  if (path == "-") {
    // Reads standard input to its end. The stream buffer iterators take raw bytes; formatted
    // reading would skip whitespace bytes in the audio.
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto decoded = asr_core::decode_wav_samples(bytes);
  // The caller gets the same false for bytes that do not decode as for a file that does not open.
  if (!decoded.has_value()) {
    return false;
  }
  samples = std::move(*decoded);
  return true;
}

// Names the target before writing and reports a failure with its reason. The format name appears
// only in the messages; the caller has already put the extension into the path.
bool write_file(const std::string& path, const std::string& content, const char* format, std::FILE* err) {
  std::fprintf(err, "output_%s: saving output to '%s'\n", format, path.c_str());
  if (auto written = support::write_file_atomic(path, content); !written.has_value()) {
    std::fprintf(err, "output_%s: failed to write '%s': %s\n", format, path.c_str(), written.error().message().c_str());
    return false;
  }
  return true;
}

// Maps the options to whisper's parameters. The result owns nothing: it keeps pointers into the
// strings of `p` and to both printers, so these must outlive the transcription, and the strings
// must not change after this call.
whisper_full_params full_params(const CliParams& p, SegmentPrinter& printer, ProgressPrinter& progress) {
  whisper_full_params w = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // A beam size of 1 or less means greedy sampling; from 2 on it is a beam search.
  w.strategy = p.beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY;
  // whisper's own printing stays off because the callbacks below do it; otherwise the transcript
  // would appear twice.
  w.print_realtime = false;
  w.print_progress = false;
  w.print_timestamps = !p.no_timestamps;
  w.print_special = p.print_special;
  w.translate = p.translate;
  w.language = p.language.c_str();
  w.detect_language = p.detect_language;
  w.n_threads = p.n_threads;
  // A negative value, the default, keeps the library's own limit.
  if (p.max_context >= 0) {
    w.n_max_text_ctx = p.max_context;
  }
  w.offset_ms = p.offset_t_ms;
  w.duration_ms = p.duration_ms;
  w.no_timestamps = p.no_timestamps;
  // Times per token cost extra work, so they are asked for only where needed: full JSON, the
  // karaoke script and splitting segments by length.
  w.token_timestamps = p.output_json_full || p.output_wts || p.max_len > 0;
  w.thold_pt = p.word_thold;
  w.max_len = p.max_len;
  w.split_on_word = p.split_on_word;
  w.audio_ctx = p.audio_ctx;
  w.initial_prompt = p.prompt.c_str();
  w.carry_initial_prompt = p.carry_initial_prompt;
  // Null, not an empty pattern, stands for no suppression.
  w.suppress_regex = p.suppress_regex.empty() ? nullptr : p.suppress_regex.c_str();
  w.debug_mode = p.debug_mode;
  w.greedy.best_of = p.best_of;
  w.beam_search.beam_size = p.beam_size;
  w.temperature = p.temperature;
  // Fallback decodes again at rising temperatures; with a step of zero only the first temperature
  // is tried.
  w.temperature_inc = p.no_fallback ? 0.0f : p.temperature_inc;
  w.entropy_thold = p.entropy_thold;
  w.logprob_thold = p.logprob_thold;
  w.no_speech_thold = p.no_speech_thold;
  w.suppress_nst = p.suppress_nst;
  w.vad = p.vad;
  w.vad_model_path = p.vad_model.c_str();
  w.vad_params.threshold = p.vad_threshold;
  w.vad_params.min_speech_duration_ms = p.vad_min_speech_ms;
  w.vad_params.min_silence_duration_ms = p.vad_min_silence_ms;
  w.vad_params.max_speech_duration_s = p.vad_max_speech_s;
  w.vad_params.speech_pad_ms = p.vad_speech_pad_ms;
  w.vad_params.samples_overlap = p.vad_samples_overlap;
  w.new_segment_callback = print_new_segments;
  w.new_segment_callback_user_data = &printer;
  if (p.print_progress) {
    w.progress_callback = print_progress;
    w.progress_callback_user_data = &progress;
  }
  return w;
}

}  // namespace

// Returns the parser's status if it ends the run, 2 if no input is left, 1 for an unknown language
// or a failed write, 3 if the model does not load and 10 if transcription fails. Otherwise it
// returns 0.
int run_cli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, const char* env_device) {
  CliParams params;
  if (const ParseOutcome outcome = parse_args(args, params, err, env_device); outcome.exit_status.has_value()) {
    return *outcome.exit_status;
  }
  const std::string argv0 = args.empty() ? "whisper-cli" : args[0];
  std::vector<std::string> inputs;
  for (const std::string& input : params.inputs) {
    std::error_code error;
    // "-" is standard input and has no path to look up. The overload with an error code does not
    // throw; a path that cannot be checked counts as missing.
    if (input != "-" && !std::filesystem::exists(input, error)) {
      std::fprintf(err, "error: input file not found '%s'\n", input.c_str());
      continue;
    }
    inputs.push_back(input);
  }
  if (inputs.empty()) {
    std::fprintf(err, "error: no input files specified\n");
    // Fresh parameters make the usage text show the built-in defaults, not the values just parsed.
    print_usage(argv0, CliParams{}, err);
    return 2;
  }
  // Detection replaces whatever language was given, and "auto" passes the check below.
  if (params.detect_language) {
    params.language = "auto";
  }
  if (params.language != "auto" && whisper_lang_id(params.language.c_str()) == -1) {
    std::fprintf(err, "error: unknown language '%s'\n", params.language.c_str());
    print_usage(argv0, CliParams{}, err);
    return 1;
  }
  // Has to come before the model is loaded, since loading already logs.
  if (params.no_prints) {
    whisper_log_set(silent_log, nullptr);
  }
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = params.use_gpu;
  cparams.gpu_device = params.gpu_device;
  cparams.flash_attn = params.flash_attn;
  // One context serves all inputs. From here on, each return must free it first.
  whisper_context* ctx = whisper_init_from_file_with_params(params.model.c_str(), cparams);
  if (ctx == nullptr) {
    std::fprintf(err, "error: failed to initialize whisper context\n");
    return 3;
  }
  int status = 0;
  for (std::size_t f = 0; f < inputs.size(); ++f) {
    const std::string& input = inputs[f];
    // Without a name of its own, an output takes the full input path as its prefix, so talk.wav
    // gives talk.wav.txt.
    std::string prefix = f < params.output_names.size() ? params.output_names[f] : input;
    std::vector<float> samples;
    if (!read_audio(input, samples)) {
      std::fprintf(err, "error: failed to read audio file '%s'\n", input.c_str());
      continue;
    }
    // An English-only model can neither detect nor translate. The change to `params` lasts for the
    // later inputs, so the warning comes at most once; a plain "auto" is switched without one.
    if (whisper_is_multilingual(ctx) == 0 && (params.language != "en" || params.translate)) {
      if (params.language != "auto" || params.translate) {
        std::fprintf(err, "main: WARNING: model is not multilingual, ignoring language and translation options\n");
      }
      params.language = "en";
      params.translate = false;
    }
    if (!params.no_prints) {
      std::fprintf(err, "\nsystem_info: n_threads = %d / %u | %s\n", params.n_threads,
                   std::thread::hardware_concurrency(), whisper_print_system_info());
      std::fprintf(err,
                   "main: processing '%s' (%zu samples, %.1f sec), %d threads, %d processors, %d beams + best of %d, "
                   "lang = %s, task = %s, timestamps = %d ...\n",
                   input.c_str(), samples.size(), static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE,
                   params.n_threads, params.n_processors, params.beam_size, params.best_of, params.language.c_str(),
                   params.translate ? "translate" : "transcribe", params.no_timestamps ? 0 : 1);
    }
    // New for each input, so the empty first line and the progress start over. Both printers live
    // until the end of this pass, longer than the call that uses their addresses.
    SegmentPrinter printer{
        out, !params.no_timestamps, params.print_special, params.print_colors, params.print_confidence, false};
    ProgressPrinter progress{err, -1};
    // Built after the language is settled above, because it points into that string.
    const whisper_full_params wparams = full_params(params, printer, progress);
    // Blocks until the whole input is done, with the callbacks running meanwhile. A processor
    // count below 1 is raised to 1.
    if (whisper_full_parallel(ctx, wparams, samples.data(), static_cast<int>(samples.size()),
                              std::max(1, params.n_processors)) != 0) {
      std::fprintf(err, "%s: failed to process audio\n", argv0.c_str());
      // A failed transcription ends the whole run, unlike an unreadable input, which is only
      // skipped. Files written for earlier inputs remain.
      whisper_free(ctx);
      return 10;
    }
    // Also true when standard input is read and no output name is given, as the prefix is then the
    // input's "-".
    const bool to_stdout = prefix == "-";
    // Makes one document and sends it to `out` or to prefix plus extension. `make` is called only
    // for a wanted format, so the others cost nothing.
    auto emit = [&](bool wanted, const char* extension, const char* format, const std::function<std::string()>& make) {
      if (!wanted) {
        return;
      }
      const std::string content = make();
      if (to_stdout) {
        std::fputs(content.c_str(), out);
      } else if (!write_file(prefix + extension, content, format, err)) {
        status = 1;  // the other files are still written; the run as a whole has failed
      }
    };
    // Samples are mono at whisper's fixed 16 kHz, so 80000 of them last 5 seconds.
    const double duration_s = static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE;
    emit(params.output_txt, ".txt", "txt", [&] { return text_document(ctx); });
    emit(params.output_vtt, ".vtt", "vtt", [&] { return vtt_document(ctx); });
    emit(params.output_srt, ".srt", "srt", [&] { return srt_document(ctx); });
    // The script refers to the input audio and names an .mp4 next to itself; the video exists only
    // once someone runs the script.
    emit(params.output_wts, ".wts", "wts",
         [&] { return karaoke_script(ctx, input, prefix + ".mp4", params.font_path, duration_s); });
    emit(params.output_csv, ".csv", "csv", [&] { return csv_document(ctx); });
    // Passes the settings as used, after any switch to English above, not as typed.
    emit(params.output_json, ".json", "json",
         [&] { return json_document(ctx, params.model, params.language, params.translate, params.output_json_full); });
    emit(params.output_lrc, ".lrc", "lrc", [&] { return lrc_document(ctx); });
    emit(params.log_score, ".score.txt", "score", [&] { return score_document(ctx); });
    if (!params.no_prints) {
      whisper_print_timings(ctx);
    }
  }
  whisper_free(ctx);
  // Still 0 unless a file could not be written for one of the inputs.
  return status;
}

}  // namespace whisper_cli
