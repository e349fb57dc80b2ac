/*
 * Lets tests replace what the engine logs to, reads from its environment and loads from disk.
 * LogCapture and ScopedEnv install a static function in an engine hook when constructed and take
 * it out when destroyed, so their lifetime is the scope of the change. GgufBuilder collects keys
 * and tensors in memory, and nothing reaches the disk until write is called. The remaining helpers
 * handle whole files and look for the Vulkan loader.
 */
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace transcribe::testing {

// The hook takes a plain function, so the object's address travels along as the user pointer.
LogCapture::LogCapture() { set_log_callback(&LogCapture::record, this); }

// Clears the hook instead of restoring an earlier capture, so captures must not be nested.
LogCapture::~LogCapture() { set_log_callback(nullptr, nullptr); }

void LogCapture::record(int level, const char* text, void* self) {
  // The text is copied into the line, so the message need not outlive the call.
  static_cast<LogCapture*>(self)->lines_.push_back({level, text});
}

bool LogCapture::has(int level, const std::string& text) const {
  for (const LogLine& line : lines_) {
    if (line.level == level && line.text == text) {
      return true;
    }
  }
  return false;
}

int LogCapture::count_containing(const std::string& fragment) const {
  int n = 0;
  for (const LogLine& line : lines_) {
    // Counts lines, not occurrences: a line that contains the fragment twice adds one.
    n += line.text.find(fragment) != std::string::npos ? 1 : 0;
  }
  return n;
}

std::string LogCapture::joined() const {
  std::string out;
  for (const LogLine& line : lines_) {
    out += std::to_string(line.level) + ": " + line.text + "\n";
  }
  return out;
}

namespace {

// The lookup function receives only a name, so it finds the active object through this pointer.
std::atomic<ScopedEnv*> current_env{nullptr};

}  // namespace

ScopedEnv::ScopedEnv(std::map<std::string, std::string> values) : values_(std::move(values)) {
  // Set before the lookup is installed, so that a lookup finds the object from the start. The
  // destructor goes the other way round.
  current_env.store(this);
  previous_ = transcribe::detail::set_env_lookup(&ScopedEnv::lookup);
}

ScopedEnv::~ScopedEnv() {
  transcribe::detail::set_env_lookup(previous_);
  current_env.store(nullptr);
}

const char* ScopedEnv::lookup(const char* name) {
  ScopedEnv* env = current_env.load();
  if (env == nullptr) {
    return nullptr;
  }
  auto it = env->values_.find(name);
  // The pointer refers into the map and becomes invalid when the variable is set again or unset.
  return it == env->values_.end() ? nullptr : it->second.c_str();
}

TempDir::TempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("speech-engine-test-" + std::to_string(random()));
    // Returns false if the folder already exists, so a folder made by another process is never
    // adopted; the loop then tries another number.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

GgufBuilder::GgufBuilder() : ctx_(gguf_init_empty()) {}

GgufBuilder::~GgufBuilder() {
  gguf_free(ctx_);
  if (tensors_ != nullptr) {
    ggml_free(tensors_);
  }
}

GgufBuilder& GgufBuilder::str(const char* key, const char* value) {
  gguf_set_val_str(ctx_, key, value);
  return *this;
}

GgufBuilder& GgufBuilder::u32(const char* key, std::uint32_t value) {
  gguf_set_val_u32(ctx_, key, value);
  return *this;
}

GgufBuilder& GgufBuilder::i32(const char* key, std::int32_t value) {
  gguf_set_val_i32(ctx_, key, value);
  return *this;
}

GgufBuilder& GgufBuilder::u8(const char* key, std::uint8_t value) {
  gguf_set_val_u8(ctx_, key, value);
  return *this;
}

GgufBuilder& GgufBuilder::f32(const char* key, float value) {
  gguf_set_val_f32(ctx_, key, value);
  return *this;
}

GgufBuilder& GgufBuilder::boolean(const char* key, bool value) {
  gguf_set_val_bool(ctx_, key, value);
  return *this;
}

GgufBuilder& GgufBuilder::strings(const char* key, const std::vector<std::string>& values) {
  // These pointers borrow from values, and the writer copies the strings during the call.
  std::vector<const char*> pointers;
  for (const std::string& value : values) {
    pointers.push_back(value.c_str());
  }
  gguf_set_arr_str(ctx_, key, pointers.data(), pointers.size());
  return *this;
}

GgufBuilder& GgufBuilder::i32s(const char* key, const std::vector<std::int32_t>& values) {
  gguf_set_arr_data(ctx_, key, GGUF_TYPE_INT32, values.data(), values.size());
  return *this;
}

GgufBuilder& GgufBuilder::tensor_f32(const char* name, std::vector<std::int64_t> ne, std::vector<float> values) {
  if (tensors_ == nullptr) {
    // Created with the first tensor. All tensors of one builder, data included, must fit into
    // these 16 MiB.
    tensors_ = ggml_init(ggml_init_params{16 * 1024 * 1024, nullptr, false});
  }
  // Missing sizes become 1, so {80, 3} is stored as 80 x 3 x 1 x 1.
  ne.resize(4, 1);
  ggml_tensor* tensor = ggml_new_tensor_4d(tensors_, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
  ggml_set_name(tensor, name);
  // Short input is filled with zeros and long input is cut, so the copy below always has exactly
  // the bytes it needs.
  values.resize(static_cast<std::size_t>(ggml_nelements(tensor)), 0.0f);
  std::memcpy(tensor->data, values.data(), ggml_nbytes(tensor));
  // The gguf context refers to the tensor's data without copying it, so tensors_ has to live until
  // the file is written.
  gguf_add_tensor(ctx_, tensor);
  return *this;
}

GgufBuilder& GgufBuilder::tensor_f16(const char* name, std::vector<std::int64_t> ne, const std::vector<float>& values) {
  if (tensors_ == nullptr) {
    tensors_ = ggml_init(ggml_init_params{16 * 1024 * 1024, nullptr, false});
  }
  ne.resize(4, 1);
  ggml_tensor* tensor = ggml_new_tensor_4d(tensors_, GGML_TYPE_F16, ne[0], ne[1], ne[2], ne[3]);
  ggml_set_name(tensor, name);
  auto* data = static_cast<ggml_fp16_t*>(tensor->data);
  for (std::int64_t i = 0; i < ggml_nelements(tensor); ++i) {
    // Elements beyond the given values become 0, as in tensor_f32.
    data[i] = ggml_fp32_to_fp16(static_cast<std::size_t>(i) < values.size() ? values[i] : 0.0f);
  }
  gguf_add_tensor(ctx_, tensor);
  return *this;
}

// The false asks for the tensor data as well as the metadata.
bool GgufBuilder::write(const std::string& path) const { return gguf_write_to_file(ctx_, path.c_str(), false); }

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// On Linux this file lists everything mapped into the process, with its path.
bool vulkan_libraries_mapped() { return read_bytes("/proc/self/maps").find("/libvulkan") != std::string::npos; }

bool vulkan_loader_installed() {
  void* loader = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (loader == nullptr) {
    return false;
  }
  ::dlclose(loader);
  return true;
}

}  // namespace transcribe::testing
