#pragma once
// The command line of whisper-cli: options, their defaults and the parse.

#include <cfloat>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace whisper_cli {

struct CliParams {
  int n_threads = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  int offset_t_ms = 0;
  int duration_ms = 0;
  int max_context = -1;
  int max_len = 0;
  int best_of = 5;
  int beam_size = 5;
  int audio_ctx = 0;
  float word_thold = 0.01f;
  float entropy_thold = 2.4f;
  float logprob_thold = -1.0f;
  float no_speech_thold = 0.6f;
  float temperature = 0.0f;
  float temperature_inc = 0.2f;
  bool translate = false;
  bool detect_language = false;
  bool no_fallback = false;
  bool no_timestamps = false;
  bool split_on_word = false;
  bool output_txt = false;
  bool output_json = false;
  bool output_json_full = false;
  bool output_srt = false;
  bool output_vtt = false;
  bool output_csv = false;
  bool output_lrc = false;
  bool output_wts = false;
  bool log_score = false;
  bool print_progress = false;
  bool print_colors = false;
  bool print_confidence = false;
  bool carry_initial_prompt = false;
  bool debug_mode = false;
  int n_processors = 1;
  std::string suppress_regex;
  std::string font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
  bool print_special = false;
  bool no_prints = false;
  bool suppress_nst = false;
  bool use_gpu = true;
  bool flash_attn = true;
  int gpu_device = 0;
  std::string language = "en";
  std::string prompt;
  std::string model = "models/ggml-base.en.bin";
  std::vector<std::string> inputs;
  std::vector<std::string> output_names;
  bool vad = false;
  std::string vad_model;
  float vad_threshold = 0.5f;
  int vad_min_speech_ms = 250;
  int vad_min_silence_ms = 100;
  float vad_max_speech_s = FLT_MAX;
  int vad_speech_pad_ms = 30;
  float vad_samples_overlap = 0.1f;
};

// What the parse decided: go on, or end the process with this status (usage or an error printed).
struct ParseOutcome {
  std::optional<int> exit_status;
};

// Parses argv[1…] into `params`; messages go to `err`. `env_device` is WHISPER_ARG_DEVICE when set.
ParseOutcome parse_args(const std::vector<std::string>& args, CliParams& params, std::FILE* err,
                        const char* env_device = nullptr);

void print_usage(const std::string& argv0, const CliParams& defaults, std::FILE* err);

}  // namespace whisper_cli
