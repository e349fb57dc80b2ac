// Context and state life cycle, model information, the vocabulary and the log sink.

#include "whisper-compat/include/whisper.h"

#include "whisper-compat/detail/context.h"
#include "whisper-compat/detail/time_units.h"

#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/include/transcribe.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace whisper_compat {
namespace {

// Where messages go. A null callback stands for standard error.
struct LogSink {
  ggml_log_callback callback = nullptr;
  void* user_data = nullptr;
};

// A function-local static is built on first use, so logging works even before main has started.
LogSink& log_sink() {
  static LogSink sink;
  return sink;
}

// A sink gets every level, debug included, and does its own filtering. Without one, debug messages
// are dropped and the rest go to standard error.
void deliver(enum ggml_log_level level, const char* text) {
  const LogSink& sink = log_sink();
  if (sink.callback != nullptr) {
    sink.callback(level, text, sink.user_data);
  } else if (level != GGML_LOG_LEVEL_DEBUG) {
    std::fputs(text, stderr);
  }
}

// Engine messages join the library's own once a sink is set, so one sink silences both. Until
// then the engine keeps its own sink (standard error too), which other engine users may have set.
void engine_log_bridge(int level, const char* text, void* /*user_data*/) {
  // Anything at or above the engine's error level counts as an error, and any level not named here
  // falls to debug.
  const enum ggml_log_level mapped = level >= transcribe::TRANSCRIBE_LOG_ERROR     ? GGML_LOG_LEVEL_ERROR
                                     : level == transcribe::TRANSCRIBE_LOG_WARNING ? GGML_LOG_LEVEL_WARN
                                     : level == transcribe::TRANSCRIBE_LOG_INFO    ? GGML_LOG_LEVEL_INFO
                                                                                   : GGML_LOG_LEVEL_DEBUG;
  // The engine's text may lack the final newline that this library's own messages carry. The empty
  // check comes first because back() on an empty string is undefined.
  std::string line(text);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  deliver(mapped, line.c_str());
}

// Registers once per process however often the sink changes. The bridge goes through deliver,
// which looks the sink up for each message, so a later sink needs no new registration.
void install_engine_bridge() {
  static std::once_flag once;
  std::call_once(once, [] { transcribe::set_log_callback(engine_log_bridge, nullptr); });
}

// The engine's back-end request for a context's GPU settings.
//
// Here gpu_device counts only the GPU and integrated-GPU devices of the device list, in list
// order; the Vulkan devices come first and in the loader's order, so the GPU worker's probe number
// is this count. The engine's gpu_device is instead an index into the whole list, 0 meaning its
// own choice (the first discrete device of the wanted kind, else the first integrated one). So the
// chosen device is asked for by its index in the whole list; at index 0 the engine's choice is
// asked for, which is that same device unless an integrated device listed first is wanted while a
// discrete one of its kind follows (the engine then takes the discrete one; a warning says so). A
// Vulkan device is asked for as Vulkan, a GPU of another registry as any GPU. Without GPU use, or
// without such a device, the CPU alone computes: the missing device is no error. A listed device
// that cannot start (a lost one) fails the load instead, so the caller hears of the fault rather
// than decoding on the CPU unawares.
struct EngineBackend {
  // These defaults ask for the CPU; engine_backend_for returns them with an empty initializer.
  std::int32_t request = TRANSCRIBE_BACKEND_CPU;
  std::int32_t gpu_device = 0;
};

bool is_gpu_device(ggml_backend_dev_t device) {
  const enum ggml_backend_dev_type type = ggml_backend_dev_type(device);
  return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

// Whether the engine's own choice among devices of `kind` lands on list index 0.
bool engine_choice_is_first(std::int32_t kind) {
  // A discrete device at index 0 is the first discrete one, so nothing later can come before it.
  // The caller has already found a device at index 0, so the list is not empty.
  if (ggml_backend_dev_type(ggml_backend_dev_get(0)) == GGML_BACKEND_DEVICE_TYPE_GPU) {
    return true;
  }
  for (size_t i = 1; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    // A request for any GPU can lose to any discrete device, a Vulkan request only to a discrete
    // Vulkan one.
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_GPU &&
        (kind == transcribe::TRANSCRIBE_BACKEND_KIND_GPU || transcribe::transcribe_backend_kind_of(device) == kind)) {
      return false;
    }
  }
  return true;
}

// Walks the device list, counting GPU devices until the count reaches params.gpu_device, and turns
// that count into the engine's request and list index.
EngineBackend engine_backend_for(const whisper_context_params& params) {
  if (!params.use_gpu) {
    return {};
  }
  int seen = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    // The count advances only for GPU devices, because the left side is tested first. In a list of
    // CPU, GPU, GPU with gpu_device 1, the device at index 1 is counted as 0 and skipped, and the
    // one at index 2 matches. A negative number matches nothing and ends on the CPU.
    if (!is_gpu_device(device) || seen++ != params.gpu_device) {
      continue;
    }
    const bool vulkan = transcribe::transcribe_backend_kind_of(device) == transcribe::TRANSCRIBE_BACKEND_KIND_VULKAN;
    const std::int32_t kind =
        vulkan ? transcribe::TRANSCRIBE_BACKEND_KIND_VULKAN : transcribe::TRANSCRIBE_BACKEND_KIND_GPU;
    // Only index 0 needs this test, since any other index names its device to the engine directly.
    if (i == 0 && !engine_choice_is_first(kind)) {
      log_message(GGML_LOG_LEVEL_WARN,
                  "whisper_init_with_params_no_state: GPU device %d (%s) is listed before a discrete GPU, which "
                  "the engine takes instead\n",
                  params.gpu_device, ggml_backend_dev_name(device));
    }
    log_message(GGML_LOG_LEVEL_INFO, "whisper_init_with_params_no_state: GPU device %d: %s (%s)\n", params.gpu_device,
                ggml_backend_dev_name(device), ggml_backend_dev_description(device));
    // The index in the whole list is returned here, not the GPU count that the caller passed.
    return {vulkan ? TRANSCRIBE_BACKEND_VULKAN : TRANSCRIBE_BACKEND_AUTO, static_cast<std::int32_t>(i)};
  }
  log_message(GGML_LOG_LEVEL_INFO, "whisper_init_with_params_no_state: no GPU device %d; using the CPU\n",
              params.gpu_device);
  return {};
}

// The weight-type codes a file may carry (modulo 1000).
bool known_ftype(std::int32_t code) { return (code >= 0 && code <= 3) || (code >= 7 && code <= 28); }

// build_vocabulary looks each entry up both bare and with a leading space; entries that the
// vocabulary lacks are skipped.
constexpr const char* kNonSpeech[] = {
    "\"",  "#",  "(",  ")",   "*",   "+",  "/",  ":",  ";",  "<",  "=",   ">",   "@",   "[",  "\\",  "]",  "^",  "_",
    "`",   "{",  "|",  "}",   "~",   "「", "」", "『", "』", "<<", ">>",  "<<<", ">>>", "--", "---", "-(", "-[", "('",
    "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪", "♩",   "♪",   "♫",  "♬",   "♭",  "♮",  "♯"};

// Fills the id-to-text table, the text-to-id map and the list of non-speech ids. The header and
// the special tokens must be set first, as both are read here.
void build_vocabulary(whisper_context& ctx, std::vector<std::string> stored) {
  const SpecialTokens& s = ctx.special;
  const std::int32_t n_vocab = ctx.header.n_vocab;
  ctx.vocab = std::move(stored);
  for (std::size_t i = 0; i < ctx.vocab.size(); ++i) {
    // If two ids share a text, the later id wins. Only stored tokens enter this map, so the
    // bracketed names made up below cannot be found by text.
    ctx.token_ids[ctx.vocab[i]] = static_cast<whisper_token>(i);
  }
  const auto stored_count = static_cast<std::int32_t>(ctx.vocab.size());
  // Grows the table to the header's count when fewer texts are stored, but never cuts stored texts
  // off.
  ctx.vocab.resize(static_cast<std::size_t>(std::max(n_vocab, stored_count)));
  for (std::int32_t id = stored_count; id < n_vocab; ++id) {
    std::string name;
    // Ids above beg are timestamps, named by their distance from it. With beg at 50364, id 50365
    // becomes [_TT_1].
    if (id > s.beg) {
      name = "[_TT_" + std::to_string(id - s.beg) + "]";
    } else if (id == s.eot) {
      name = "[_EOT_]";
    } else if (id == s.sot) {
      name = "[_SOT_]";
    } else if (id == s.translate) {
      name = "[_TRANSLATE_]";
    } else if (id == s.transcribe) {
      name = "[_TRANSCRIBE_]";
    } else if (id == s.solm) {
      name = "[_SOLM_]";
    } else if (id == s.prev) {
      name = "[_PREV_]";
    } else if (id == s.nosp) {
      name = "[_NOSP_]";
    } else if (id == s.no_timestamps) {
      name = "[_NOT_]";
    } else if (id == s.beg) {
      name = "[_BEG_]";
    } else if (id > s.sot && id <= s.sot + s.n_languages) {
      // Languages follow sot directly and count from 0: with sot at 50258, id 50259 is language 0.
      name = std::string("[_LANG_") + whisper_lang_str(id - s.sot - 1) + "]";
    } else {
      name = "[_extra_token_" + std::to_string(id) + "]";
    }
    ctx.vocab[static_cast<std::size_t>(id)] = name;
  }
  for (const char* symbol : kNonSpeech) {
    for (const std::string& form : {std::string(symbol), " " + std::string(symbol)}) {
      if (auto it = ctx.token_ids.find(form); it != ctx.token_ids.end()) {
        ctx.nst_ids.push_back(it->second);
      }
    }
  }
  // These two are added only with a leading space, so the bare hyphen and apostrophe stay out of
  // the list.
  for (const char* extra : {" -", " '"}) {
    if (auto it = ctx.token_ids.find(extra); it != ctx.token_ids.end()) {
      ctx.nst_ids.push_back(it->second);
    }
  }
}

// The parts of a model file this layer reads itself: header, filter sizes and vocabulary, and
// whether any tensor record follows. Every length is checked against the file size.
struct FileSummary {
  ModelHeader header;
  std::vector<std::string> vocab;
  // False when the file ends right after the vocabulary. load_context then makes a context that
  // has a vocabulary but no engine model.
  bool has_tensors = false;
};

// Reads the file in its stored order up to the tensor records. Every failure after opening breaks
// out of the one-pass loop, so the file is closed in a single place. On false, the output may be
// partly filled.
bool read_summary(const char* path, FileSummary& out) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    return false;
  }
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  // A short read counts as a failure, so a truncated file is rejected.
  auto read = [&](void* data, std::size_t bytes) { return std::fread(data, 1, bytes, file) == bytes; };
  auto read_i32 = [&](std::int32_t& v) { return read(&v, sizeof v); };
  bool ok = false;
  do {
    std::uint32_t magic = 0;
    if (!read(&magic, sizeof magic) || magic != 0x67676d6cu) {
      break;
    }
    ModelHeader& h = out.header;
    // The order here is the order of the fields in the file, so it must not be rearranged.
    std::int32_t* const fields[] = {&h.n_vocab,       &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                                    &h.n_audio_layer, &h.n_text_ctx,  &h.n_text_state,  &h.n_text_head,
                                    &h.n_text_layer,  &h.n_mels,      &h.ftype};
    bool header_ok = true;
    for (std::int32_t* field : fields) {
      // After the first failed read the remaining fields are not attempted.
      header_ok = header_ok && read_i32(*field);
    }
    std::int32_t filter_mel = 0;
    std::int32_t filter_fft = 0;
    if (!header_ok || !read_i32(filter_mel) || !read_i32(filter_fft) || filter_mel < 0 || filter_fft < 0) {
      break;
    }
    // The filter table is skipped, not loaded, at 4 bytes an entry: 80 by 201 entries are 64320
    // bytes.
    const long filter_bytes = static_cast<long>(filter_mel) * filter_fft * 4;
    if (filter_bytes > size - std::ftell(file) || std::fseek(file, filter_bytes, SEEK_CUR) != 0) {
      break;
    }
    std::int32_t count = 0;
    // Each token takes at least its own length field, so a count above the file size cannot be
    // genuine. The test also bounds the resize below.
    if (!read_i32(count) || count < 0 || count > size) {
      break;
    }
    out.vocab.resize(static_cast<std::size_t>(count));
    bool vocab_ok = true;
    for (std::string& token : out.vocab) {
      std::uint32_t length = 0;
      if (!read(&length, sizeof length) || static_cast<long>(length) > size - std::ftell(file)) {
        vocab_ok = false;
        break;
      }
      // A length of zero is allowed: the token stays empty and the read of no bytes succeeds.
      token.resize(length);
      if (!read(token.data(), length)) {
        vocab_ok = false;
        break;
      }
    }
    // special_tokens_for derives its ids from this count, so only the three sizes from 51864 to
    // 51866 are let through.
    if (!vocab_ok || h.n_vocab < 51864 || h.n_vocab > 51866) {
      break;
    }
    out.has_tensors = std::ftell(file) < size;
    ok = true;
  } while (false);
  std::fclose(file);
  return ok;
}

// Reads the summary, builds the vocabulary, then has the engine load the weights if the file has
// any. Returns null after any failure; on success the caller owns the context and releases it with
// whisper_free.
whisper_context* load_context(const char* path, const whisper_context_params& params) {
  const std::int64_t start = now_us();
  log_message(GGML_LOG_LEVEL_INFO, "whisper_init_from_file_with_params_no_state: loading model from '%s'\n",
              path == nullptr ? "" : path);
  if (path == nullptr) {
    return nullptr;
  }
  FileSummary file;
  if (!read_summary(path, file)) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_model_load: failed to load model from '%s'\n", path);
    return nullptr;
  }
  // Only the remainder modulo 1000 names the type, so 2007 is checked as 7.
  if (!known_ftype(file.header.ftype % 1000)) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_model_load: unknown weight type %d in '%s'\n", file.header.ftype, path);
    return nullptr;
  }
  auto ctx = std::make_unique<whisper_context>();
  ctx->path = path;
  ctx->params = params;
  ctx->header = file.header;
  // Must come before build_vocabulary, which names the ids without stored text from these values.
  ctx->special = special_tokens_for(file.header.n_vocab);
  build_vocabulary(*ctx, std::move(file.vocab));
  if (file.has_tensors) {
    // The engine's importer checks every record and builds the weights.
    transcribe_model_params model_params;
    transcribe_model_params_init(&model_params);
    const EngineBackend backend = engine_backend_for(params);
    model_params.backend = backend.request;
    model_params.gpu_device = backend.gpu_device;
    if (transcribe_model_load_file(path, &model_params, &ctx->engine) != TRANSCRIBE_OK) {
      log_message(GGML_LOG_LEVEL_ERROR, "whisper_init_with_params_no_state: failed to load model\n");
      return nullptr;
    }
    // The cast yields null if the engine recognised a model of another family.
    ctx->model = dynamic_cast<transcribe::whisper::WhisperModel*>(ctx->engine);
    if (ctx->model == nullptr) {
      // whisper_free never sees this context, so the engine model is released here by hand.
      transcribe_model_free(ctx->engine);
      return nullptr;
    }
  }
  if (params.dtw_token_timestamps && params.flash_attn) {
    log_message(GGML_LOG_LEVEL_WARN,
                "whisper_init_with_params_no_state: dtw_token_timestamps is not supported with "
                "flash_attn - disabling\n");
    // Changes the context's own copy; the caller's parameters stay as they were.
    ctx->params.dtw_token_timestamps = false;
  }
  ctx->load_us = now_us() - start;
  return ctx.release();
}

}  // namespace

// Formats into a fixed buffer and hands the result to deliver. Text beyond 2047 characters is cut
// off, along with its final newline.
void log_message(enum ggml_log_level level, const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  deliver(level, buffer);
}

// Derives the special ids from the vocabulary size alone. The multilingual sizes place eot and sot
// one higher, and each language beyond 98 moves the ids after the language block up by one.
SpecialTokens special_tokens_for(std::int32_t n_vocab) {
  SpecialTokens s;
  const bool multilingual = n_vocab >= 51865;
  // 51864 gives 99 with no shift, 51865 gives 51865 - 51765 - 1 = 99, and 51866 gives 100.
  s.n_languages = n_vocab - 51765 - (multilingual ? 1 : 0);
  // For 51865 the shift is 1, so translate is 50358 and beg is 50364; for 51866 it is 2, so beg is
  // 50365.
  const int d = multilingual ? s.n_languages - 98 : 0;
  s.eot = 50256 + (multilingual ? 1 : 0);
  s.sot = s.eot + 1;
  s.translate = 50357 + d;
  s.transcribe = 50358 + d;
  s.solm = 50359 + d;
  s.prev = 50360 + d;
  s.nosp = 50361 + d;
  s.no_timestamps = 50362 + d;
  s.beg = 50363 + d;
  return s;
}

}  // namespace whisper_compat

using whisper_compat::log_message;

extern "C" {

// The value initialization zeroes any field not assigned below.
struct whisper_context_params whisper_context_default_params(void) {
  whisper_context_params p{};
  p.use_gpu = true;
  p.flash_attn = true;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = whisper_aheads{0, nullptr};
  p.dtw_mem_size = 1024u * 1024u * 128u;
  return p;
}

// Gives the caller a heap copy to own, which whisper_free_context_params releases.
struct whisper_context_params* whisper_context_default_params_by_ref(void) {
  return new whisper_context_params(whisper_context_default_params());
}

void whisper_free_context_params(struct whisper_context_params* params) { delete params; }

// Catches everything, because a C++ exception must not escape into a C caller; a failure shows as
// null.
struct whisper_context* whisper_init_from_file_with_params_no_state(const char* path_model,
                                                                    struct whisper_context_params params) {
  try {
    return whisper_compat::load_context(path_model, params);
  } catch (...) {
    log_message(GGML_LOG_LEVEL_ERROR, "%s: failed to load model\n", __func__);
    return nullptr;
  }
}

// All or nothing: if the state cannot be made, the context is released too. The state belongs to
// the context, and whisper_free takes both.
struct whisper_context* whisper_init_from_file_with_params(const char* path_model,
                                                           struct whisper_context_params params) {
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(path_model, params);
  if (ctx == nullptr) {
    return nullptr;
  }
  ctx->state = whisper_init_state(ctx);
  if (ctx->state == nullptr) {
    whisper_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Makes a state that the caller owns, apart from any state the context holds. Null comes back for
// a null context or after any failure.
struct whisper_state* whisper_init_state(struct whisper_context* ctx) {
  if (ctx == nullptr) {
    return nullptr;
  }
  try {
    auto state = std::make_unique<whisper_state>();
    // The state keeps a plain pointer to its context, so the context must outlive it.
    state->ctx = ctx;
    // A context loaded from a file without tensors gets a state with no decoding session.
    if (ctx->model != nullptr) {
      transcribe_session_params session_params;
      transcribe_session_params_init(&session_params);
      if (transcribe_session_init(ctx->engine, &session_params, &state->session) != TRANSCRIBE_OK) {
        log_message(GGML_LOG_LEVEL_ERROR, "%s: failed to create the decoding session\n", __func__);
        return nullptr;
      }
      state->ws = dynamic_cast<transcribe::whisper::WhisperSession*>(state->session);
      if (state->ws == nullptr) {
        // The state is about to be deleted without whisper_free_state, so the session has to be
        // released here.
        transcribe_session_free(state->session);
        return nullptr;
      }
      // Compute flavour follows the context: flash kernels only when asked for.
      state->ws->flash_enc = ctx->params.flash_attn;
      state->ws->flash_dec = ctx->params.flash_attn;
    }
    return state.release();
  } catch (...) {
    log_message(GGML_LOG_LEVEL_ERROR, "%s: failed to create the state\n", __func__);
    return nullptr;
  }
}

// Accepts null, which lets whisper_free pass on a context that never got a state. The cache and
// slot buffers are released by hand before the struct that holds their handles.
void whisper_free_state(struct whisper_state* state) {
  if (state == nullptr) {
    return;
  }
  for (transcribe::whisper::WhisperKVCache& cache : state->caches) {
    transcribe::whisper::kv_cache_free(cache);
  }
  whisper_compat::free_beam_rows(state->beam_rows);
  whisper_vad_free(state->vad);
  transcribe_session_free(state->session);
  delete state;
}

void whisper_free(struct whisper_context* ctx) {
  if (ctx == nullptr) {
    return;
  }
  // The state goes before the model, because its beam rows were allocated on the model's back end.
  // States made separately with whisper_init_state are not tracked here; the caller must free them
  // before the context.
  whisper_free_state(ctx->state);
  transcribe_model_free(ctx->engine);
  delete ctx;
}

void whisper_free_params(struct whisper_full_params* params) { delete params; }

const char* whisper_version(void) { return "1.9.3-dev"; }

// Points this library, the engine and ggml at one sink. A null callback sends this library's
// messages back to standard error, and the engine's follow through the bridge, which stays
// installed.
void whisper_log_set(ggml_log_callback log_callback, void* user_data) {
  whisper_compat::install_engine_bridge();
  whisper_compat::log_sink() = whisper_compat::LogSink{log_callback, user_data};
  ggml_log_set(log_callback, user_data);
}

const char* whisper_print_system_info(void) {
  // Built once and kept for the life of the process, so the returned pointer stays valid and must
  // not be freed.
  static const std::string info = [] {
    std::string s =
        "WHISPER : COREML = 0 | OPENVINO = 0 | CPU : SSE3 = " + std::to_string(ggml_cpu_has_sse3()) +
        " | SSSE3 = " + std::to_string(ggml_cpu_has_ssse3()) + " | AVX = " + std::to_string(ggml_cpu_has_avx()) +
        " | AVX2 = " + std::to_string(ggml_cpu_has_avx2()) + " | F16C = " + std::to_string(ggml_cpu_has_f16c()) +
        " | FMA = " + std::to_string(ggml_cpu_has_fma()) + " | AVX512 = " + std::to_string(ggml_cpu_has_avx512()) +
        " | ";
    return s;
  }();
  return info.c_str();
}

// This and the accessors below read the header as the file gave it and expect a non-null context.
int whisper_model_n_vocab(struct whisper_context* ctx) { return ctx->header.n_vocab; }
int whisper_model_n_audio_ctx(struct whisper_context* ctx) { return ctx->header.n_audio_ctx; }
int whisper_model_n_audio_state(struct whisper_context* ctx) { return ctx->header.n_audio_state; }
int whisper_model_n_audio_head(struct whisper_context* ctx) { return ctx->header.n_audio_head; }
int whisper_model_n_audio_layer(struct whisper_context* ctx) { return ctx->header.n_audio_layer; }
int whisper_model_n_text_ctx(struct whisper_context* ctx) { return ctx->header.n_text_ctx; }
int whisper_model_n_text_state(struct whisper_context* ctx) { return ctx->header.n_text_state; }
int whisper_model_n_text_head(struct whisper_context* ctx) { return ctx->header.n_text_head; }
int whisper_model_n_text_layer(struct whisper_context* ctx) { return ctx->header.n_text_layer; }
int whisper_model_n_mels(struct whisper_context* ctx) { return ctx->header.n_mels; }
// Drops the thousands from the stored code, as load_context does when it checks the type.
int whisper_model_ftype(struct whisper_context* ctx) { return ctx->header.ftype % 1000; }
int whisper_n_vocab(struct whisper_context* ctx) { return ctx->header.n_vocab; }
int whisper_n_audio_ctx(struct whisper_context* ctx) { return ctx->header.n_audio_ctx; }
int whisper_n_text_ctx(struct whisper_context* ctx) { return ctx->header.n_text_ctx; }
// Uses the same threshold as special_tokens_for; the two must change together.
int whisper_is_multilingual(struct whisper_context* ctx) { return ctx->header.n_vocab >= 51865 ? 1 : 0; }
int whisper_n_len_from_state(struct whisper_state* state) { return state->n_len_org; }
// Reads the context's own state, so it needs a context that was loaded together with one. For a
// separately made state, use whisper_n_len_from_state.
int whisper_n_len(struct whisper_context* ctx) { return ctx->state->n_len_org; }

// Decided by the encoder depth alone; the decoder depth plays no part. The result indexes the
// names in whisper_model_type_readable, so a new case needs a new name there.
int whisper_model_type(struct whisper_context* ctx) {
  switch (ctx->header.n_audio_layer) {
    case 4: return 1;
    case 6: return 2;
    case 12: return 3;
    case 24: return 4;
    case 32: return 5;
    default: return 0;
  }
}

const char* whisper_model_type_readable(struct whisper_context* ctx) {
  static const char* const kNames[] = {"unknown", "tiny", "base", "small", "medium", "large"};
  return kNames[whisper_model_type(ctx)];
}

// The returned text belongs to the context and is valid until whisper_free.
const char* whisper_token_to_str(struct whisper_context* ctx, whisper_token token) {
  if (token < 0 || static_cast<std::size_t>(token) >= ctx->vocab.size()) {
    // Reading past the vocabulary is a caller fault; an empty text keeps the process alive.
    log_message(GGML_LOG_LEVEL_ERROR, "%s: token id %d out of range\n", __func__, token);
    return "";
  }
  return ctx->vocab[static_cast<std::size_t>(token)].c_str();
}

whisper_token whisper_token_eot(struct whisper_context* ctx) { return ctx->special.eot; }
whisper_token whisper_token_sot(struct whisper_context* ctx) { return ctx->special.sot; }
whisper_token whisper_token_solm(struct whisper_context* ctx) { return ctx->special.solm; }
whisper_token whisper_token_prev(struct whisper_context* ctx) { return ctx->special.prev; }
whisper_token whisper_token_nosp(struct whisper_context* ctx) { return ctx->special.nosp; }
whisper_token whisper_token_not(struct whisper_context* ctx) { return ctx->special.no_timestamps; }
whisper_token whisper_token_beg(struct whisper_context* ctx) { return ctx->special.beg; }
// Language ids start at 0 and follow sot. With sot at 50258, ids 0 to 98 map to 50259 to 50357,
// and translate follows at 50358. The id is not range-checked, so a larger one yields some other
// token.
whisper_token whisper_token_lang(struct whisper_context* ctx, int lang_id) { return ctx->special.sot + 1 + lang_id; }
whisper_token whisper_token_translate(struct whisper_context* ctx) { return ctx->special.translate; }
whisper_token whisper_token_transcribe(struct whisper_context* ctx) { return ctx->special.transcribe; }

}  // extern "C"
