#include "whisper-compat/cli/cli_run.h"

#include "whisper-compat/cli/cli_args.h"

#include "asr-core/wav_decode.h"
#include "whisper.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace whisper_cli {
namespace {

void silent_log(enum ggml_log_level /*level*/, const char* /*text*/, void* /*user_data*/) {}

struct SegmentPrinter {
  std::FILE* out = nullptr;
  bool timestamps = true;
  bool printed_any = false;
};

std::string clock_dot(std::int64_t ticks) {
  std::int64_t ms = ticks * 10;
  const std::int64_t h = ms / 3600000;
  ms -= h * 3600000;
  const std::int64_t m = ms / 60000;
  ms -= m * 60000;
  const std::int64_t s = ms / 1000;
  ms -= s * 1000;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(h),
                static_cast<long long>(m), static_cast<long long>(s), static_cast<long long>(ms));
  return buffer;
}

void print_new_segments(whisper_context* ctx, whisper_state* /*state*/, int n_new, void* user_data) {
  auto* printer = static_cast<SegmentPrinter*>(user_data);
  const int n = whisper_full_n_segments(ctx);
  for (int i = n - n_new; i < n; ++i) {
    if (!printer->printed_any) {
      std::fputs("\n", printer->out);
      printer->printed_any = true;
    }
    const char* text = whisper_full_get_segment_text(ctx, i);
    if (printer->timestamps) {
      std::fprintf(printer->out, "[%s --> %s]  %s\n", clock_dot(whisper_full_get_segment_t0(ctx, i)).c_str(),
                   clock_dot(whisper_full_get_segment_t1(ctx, i)).c_str(), text);
    } else {
      std::fputs(text, printer->out);
    }
    std::fflush(printer->out);
  }
}

// WAV only: the project's decoder parses, mixes down and resamples to 16 kHz.
bool read_audio(const std::string& path, std::vector<float>& samples) {
  std::string bytes;
  if (path == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto decoded = asr_core::decode_wav_samples(bytes);
  if (!decoded.has_value()) {
    return false;
  }
  samples = std::move(*decoded);
  return true;
}

bool write_file(const std::string& path, const std::string& content, const char* format, std::FILE* err) {
  std::fprintf(err, "output_%s: saving output to '%s'\n", format, path.c_str());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    std::fprintf(err, "output_%s: failed to open '%s' for writing\n", format, path.c_str());
    return false;
  }
  file << content;
  return static_cast<bool>(file);
}

whisper_full_params full_params(const CliParams& p, SegmentPrinter& printer) {
  whisper_full_params w = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  w.strategy = p.beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY;
  w.print_realtime = false;
  w.print_progress = false;
  w.print_timestamps = !p.no_timestamps;
  w.print_special = p.print_special;
  w.translate = p.translate;
  w.language = p.language.c_str();
  w.detect_language = p.detect_language;
  w.n_threads = p.n_threads;
  if (p.max_context >= 0) {
    w.n_max_text_ctx = p.max_context;
  }
  w.offset_ms = p.offset_t_ms;
  w.duration_ms = p.duration_ms;
  w.token_timestamps = p.output_json_full || p.max_len > 0;
  w.thold_pt = p.word_thold;
  w.max_len = p.max_len;
  w.split_on_word = p.split_on_word;
  w.audio_ctx = p.audio_ctx;
  w.initial_prompt = p.prompt.c_str();
  w.greedy.best_of = p.best_of;
  w.beam_search.beam_size = p.beam_size;
  w.temperature = p.temperature;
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
  return w;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, const char* env_device) {
  CliParams params;
  if (const ParseOutcome outcome = parse_args(args, params, err, env_device); outcome.exit_status.has_value()) {
    return *outcome.exit_status;
  }
  const std::string argv0 = args.empty() ? "whisper-cli" : args[0];
  std::vector<std::string> inputs;
  for (const std::string& input : params.inputs) {
    std::error_code error;
    if (input != "-" && !std::filesystem::exists(input, error)) {
      std::fprintf(err, "error: input file not found '%s'\n", input.c_str());
      continue;
    }
    inputs.push_back(input);
  }
  if (inputs.empty()) {
    std::fprintf(err, "error: no input files specified\n");
    print_usage(argv0, CliParams{}, err);
    return 2;
  }
  if (params.detect_language) {
    params.language = "auto";
  }
  if (params.language != "auto" && whisper_lang_id(params.language.c_str()) == -1) {
    std::fprintf(err, "error: unknown language '%s'\n", params.language.c_str());
    print_usage(argv0, CliParams{}, err);
    return 1;
  }
  if (params.no_prints) {
    whisper_log_set(silent_log, nullptr);
  }
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = params.use_gpu;
  cparams.gpu_device = params.gpu_device;
  cparams.flash_attn = params.flash_attn;
  whisper_context* ctx = whisper_init_from_file_with_params(params.model.c_str(), cparams);
  if (ctx == nullptr) {
    std::fprintf(err, "error: failed to initialize whisper context\n");
    return 3;
  }
  int status = 0;
  for (std::size_t f = 0; f < inputs.size(); ++f) {
    const std::string& input = inputs[f];
    std::string prefix = f < params.output_names.size() ? params.output_names[f] : input;
    std::vector<float> samples;
    if (!read_audio(input, samples)) {
      std::fprintf(err, "error: failed to read audio file '%s'\n", input.c_str());
      continue;
    }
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
                   params.n_threads, 1, params.beam_size, params.best_of, params.language.c_str(),
                   params.translate ? "translate" : "transcribe", params.no_timestamps ? 0 : 1);
    }
    SegmentPrinter printer{out, !params.no_timestamps, false};
    const whisper_full_params wparams = full_params(params, printer);
    if (whisper_full_parallel(ctx, wparams, samples.data(), static_cast<int>(samples.size()), 1) != 0) {
      std::fprintf(err, "%s: failed to process audio\n", argv0.c_str());
      whisper_free(ctx);
      return 10;
    }
    const bool to_stdout = prefix == "-";
    if (params.output_txt) {
      const std::string text = text_document(ctx);
      if (to_stdout) {
        std::fputs(text.c_str(), out);
      } else {
        write_file(prefix + ".txt", text, "txt", err);
      }
    }
    if (params.output_json) {
      const std::string json =
          json_document(ctx, params.model, params.language, params.translate, params.output_json_full);
      if (to_stdout) {
        std::fputs(json.c_str(), out);
      } else {
        write_file(prefix + ".json", json, "json", err);
      }
    }
    if (!params.no_prints) {
      whisper_print_timings(ctx);
    }
  }
  whisper_free(ctx);
  return status;
}

}  // namespace whisper_cli
