/*
 * Writes float data to disk as a raw .f32 file and a .json description, so intermediate values can
 * be inspected after a run. The calls share one process-wide state, which transcribe_dump_init
 * fills from the environment; until it has run, the dump, stage and keep-output calls do nothing.
 * The two dump functions check their input, log and return when something is wrong, and otherwise
 * meet in write_pair. File names join the stage on top of the stack with the name given.
 */
#include "speech-engine/core/dump/tensor_dump.h"

#include "speech-engine/core/loader/file_handle.h"
#include "speech-engine/core/log/env_switches.h"

#include "ggml-backend.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace transcribe {

namespace {

// Keeping initialised apart from enabled lets an unset variable be remembered, so the environment
// is looked up once and not on every call.
struct DumpState {
  bool initialised = false;
  bool enabled = false;
  std::string directory;
  std::vector<std::string> stages;
};

DumpState& state() {
  static DumpState instance;
  return instance;
}

// A file name part that could leave the dump folder or garble a terminal is refused.
bool is_safe_name_part(const std::string& text) {
  // Bytes are read as unsigned because a signed char would make the bytes of UTF-8 letters
  // negative, and they would be refused as control characters. Empty text passes, which the stage
  // prefix relies on.
  for (unsigned char c : text) {
    if (c < 32 || c == '/' || c == '\\') {
      return false;
    }
  }
  return true;
}

// Unlike a prefix, a name must not be empty. The null test has to come first, as the last call
// builds a std::string from the pointer.
bool is_safe_name(const char* name) { return name != nullptr && name[0] != '\0' && is_safe_name_part(name); }

// Stages are not joined: with "enc." and then "layer0." pushed, the prefix is "layer0." alone.
std::string stage_prefix() { return state().stages.empty() ? std::string() : state().stages.back(); }

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// JSON has no infinity or NaN, so those become null. Nine significant digits are enough to tell
// any two floats apart.
std::string json_number(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", value);
  return buffer;
}

struct Stats {
  double min;
  double max;
  double mean;
};

// Needs n of at least 1, which both dump functions check before they get here. A NaN fails both
// comparisons, so min and max skip it while the sum keeps it: 1, NaN, 3 gives min 1, max 3 and a
// mean that the sidecar shows as null. If every value is NaN, min and max stay infinite and become
// null too.
Stats statistics(const float* data, std::int64_t n) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    lo = data[i] < lo ? data[i] : lo;
    hi = data[i] > hi ? data[i] : hi;
    sum += data[i];
  }
  return {lo, hi, sum / static_cast<double>(n)};
}

std::string sidecar(const std::string& name, const char* stage, const std::vector<std::int64_t>& shape,
                    const Stats& stats) {
  std::string json = "{\n  \"name\": " + json_string(name) + ",\n";
  if (stage != nullptr && stage[0] != '\0') {
    json += "  \"stage\": " + json_string(stage) + ",\n";
  }
  json += "  \"shape\": [";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    json += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  }
  json += "],\n  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n";
  json += "  \"min\": " + json_number(stats.min) + ",\n";
  json += "  \"max\": " + json_number(stats.max) + ",\n";
  json += "  \"mean\": " + json_number(stats.mean) + ",\n";
  json += "  \"source\": { \"kind\": \"cpp\" }\n}\n";
  return json;
}

// Writes one file; false after a message naming `who` and `label`.
bool write_file(const std::string& path, const void* data, std::size_t bytes, const char* who, const char* label) {
  FileHandle file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    transcribe_debug_log("%s(\"%s\"): cannot open %s for write", who, label, path.c_str());
    return false;
  }
  // fwrite may only fill the stream's buffer, so the flush is what brings out an error such as a
  // full disk before success is reported.
  if (std::fwrite(data, 1, bytes, file.get()) != bytes || std::fflush(file.get()) != 0) {
    transcribe_debug_log("%s(\"%s\"): write failed for %s", who, label, path.c_str());
    return false;
  }
  return true;
}

// The .f32 and .json pair for `file_name` in the dump folder.
void write_pair(const char* who, const char* label, const std::string& file_name, const float* data, std::int64_t n,
                const std::string& sidecar_name, const char* stage, const std::vector<std::int64_t>& shape) {
  const Stats stats = statistics(data, n);
  const std::string base = state().directory + "/" + file_name;
  // The data goes first, and a failure there skips the sidecar, so this call never describes data
  // it could not write.
  if (!write_file(base + ".f32", data, static_cast<std::size_t>(n) * sizeof(float), who, label)) {
    return;
  }
  const std::string json = sidecar(sidecar_name, stage, shape, stats);
  write_file(base + ".json", json.data(), json.size(), who, label);
}

}  // namespace

namespace detail {

// Drops the folder and any pushed stages along with the flags.
void reset_dump_state_for_testing() { state() = DumpState{}; }

}  // namespace detail

void transcribe_debug_log(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 1023 characters, never written past the buffer.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::fprintf(stderr, "transcribe-debug: %s\n", buffer);
}

bool transcribe_dump_init() {
  DumpState& s = state();
  if (!s.initialised) {
    s.initialised = true;
    if (const char* dir = transcribe_getenv_nonempty("TRANSCRIBE_DUMP_DIR"); dir != nullptr) {
      s.directory = dir;
      s.enabled = true;
      std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
    }
  }
  return s.enabled;
}

// Does not read the environment itself, so it answers false until transcribe_dump_init has been
// called.
bool transcribe_dump_enabled() { return state().initialised && state().enabled; }

void transcribe_dump_keep_output(ggml_tensor* tensor) {
  if (transcribe_dump_enabled() && tensor != nullptr) {
    ggml_set_output(tensor);
  }
}

ggml_tensor* transcribe_dump_tap(ggml_tensor* tensor, const std::string& name) {
  if (tensor == nullptr) return nullptr;
  // The name is set whether or not dumping is on; only the output mark depends on it.
  ggml_set_name(tensor, name.c_str());
  transcribe_dump_keep_output(tensor);
  return tensor;
}

void transcribe_dump_push_stage(const char* stage) {
  if (transcribe_dump_enabled() && stage != nullptr) {
    state().stages.emplace_back(stage);
  }
}

void transcribe_dump_pop_stage() {
  // Uses the same switch as the push, so while dumping is off neither one touches the stack.
  if (transcribe_dump_enabled() && !state().stages.empty()) {
    state().stages.pop_back();
  }
}

std::vector<std::int64_t> transcribe_tensor_shape(const ggml_tensor* tensor) {
  std::vector<std::int64_t> shape;
  if (tensor == nullptr) {
    return shape;
  }
  // Finds the outermost size that is not 1; inner sizes of 1 are kept, so ne [8, 1, 5, 1] gives
  // [5, 1, 8]. If none is found, top stays 0 and a single value has shape [1].
  int top = 0;
  for (int i = 3; i >= 1; --i) {
    if (tensor->ne[i] != 1) {
      top = i;
      break;
    }
  }
  for (int i = top; i >= 0; --i) {
    shape.push_back(tensor->ne[i]);
  }
  return shape;
}

void dump_host_f32(const char* name, const float* data, std::int64_t n, const std::int64_t* shape, int n_dims,
                   const char* stage) {
  if (!transcribe_dump_enabled()) {
    return;
  }
  // Only for messages, where a null name still needs text; the name check below refuses the null
  // itself.
  const char* label = name != nullptr ? name : "(null)";
  if (data == nullptr || n < 1) {
    transcribe_debug_log("dump_host_f32(\"%s\"): null data or zero elements", label);
    return;
  }
  const std::string prefix = stage_prefix();
  if (!is_safe_name(name) || !is_safe_name_part(prefix)) {
    transcribe_debug_log("dump_host_f32: rejecting unsafe name \"%s\"", (prefix + label).c_str());
    return;
  }
  if (shape == nullptr || n_dims < 1) {
    transcribe_debug_log("dump_host_f32(\"%s\"): missing shape", label);
    return;
  }
  std::vector<std::int64_t> dims(shape, shape + n_dims);
  // For n = 6, sizes 2 and 3 give 2 and then 6, a match. Sizes 4 and 4 give 4, which is over 6 / 4
  // + 1 = 2, so the product becomes 7 and stays there, since later sizes are at least 1.
  std::int64_t product = 1;
  for (int i = 0; i < n_dims; ++i) {
    if (dims[i] < 1) {
      transcribe_debug_log("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", label, i,
                           static_cast<long long>(dims[i]));
      return;
    }
    // A product that would overflow cannot equal n anyway.
    product = product > n / dims[i] + 1 ? n + 1 : product * dims[i];
  }
  if (product != n) {
    transcribe_debug_log("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", label,
                         static_cast<long long>(product), static_cast<long long>(n));
    return;
  }
  const std::string file_name = prefix + name;
  // The stage argument goes only into the sidecar; the file name takes its prefix from the stack.
  // The sidecar name here includes that prefix, while dump_tensor records the bare name.
  write_pair("dump_host_f32", label, file_name, data, n, file_name, stage, dims);
}

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
  if (!transcribe_dump_enabled()) {
    return;
  }
  const char* label = name != nullptr ? name : "(null)";
  if (tensor == nullptr) {
    transcribe_debug_log("dump_tensor(\"%s\"): null tensor", label);
    return;
  }
  const std::string prefix = stage_prefix();
  if (!is_safe_name(name) || !is_safe_name_part(prefix)) {
    transcribe_debug_log("dump_tensor: rejecting unsafe name \"%s\"", (prefix + label).c_str());
    return;
  }
  if (tensor->type != GGML_TYPE_F32) {
    transcribe_debug_log("dump_tensor(\"%s\"): only fp32 supported, got %s", label, ggml_type_name(tensor->type));
    return;
  }
  const std::size_t bytes = ggml_nbytes(tensor);
  if (bytes == 0) {
    transcribe_debug_log("dump_tensor(\"%s\"): tensor has 0 bytes", label);
    return;
  }
  if (bytes % sizeof(float) != 0) {
    transcribe_debug_log("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", label, bytes);
    return;
  }
  // ggml aborts on a read from a tensor that has no storage yet; a dump must never do that.
  const bool has_buffer = tensor->buffer != nullptr || (tensor->view_src != nullptr && tensor->view_src->buffer);
  if (tensor->data == nullptr) {
    transcribe_debug_log("dump_tensor(\"%s\"): tensor has no data", label);
    return;
  }
  std::vector<float> host;
  // Running out of memory for the copy costs only this dump, not the run.
  try {
    host.resize(bytes / sizeof(float));
  } catch (const std::bad_alloc&) {
    transcribe_debug_log("dump_tensor(\"%s\"): malloc failed for %zu bytes", label, bytes);
    return;
  }
  // A tensor in a backend buffer may live in device memory, so ggml has to copy it out. Without a
  // buffer, its data pointer is read directly as host memory.
  if (has_buffer) {
    ggml_backend_tensor_get(tensor, host.data(), 0, bytes);
  } else {
    std::memcpy(host.data(), tensor->data, bytes);
  }
  write_pair("dump_tensor", label, prefix + name, host.data(), static_cast<std::int64_t>(host.size()), name, stage,
             transcribe_tensor_shape(tensor));
}

}  // namespace transcribe
