#pragma once
// Test helpers for the engine: a capture of the engine log, a per-test environment for the
// TRANSCRIBE_ switches, temporary folders, and small GGUF files written with the GGUF writer.

#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"

#include "gguf.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace transcribe::testing {

struct LogLine {
  int level;
  std::string text;
};

// Records every engine message while alive (and keeps standard error quiet).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogLine>& lines() const { return lines_; }
  // Whether some line at `level` equals `text` exactly.
  bool has(int level, const std::string& text) const;
  // Lines whose text contains `fragment`.
  int count_containing(const std::string& fragment) const;
  std::string joined() const;
  void clear() { lines_.clear(); }

 private:
  static void record(int level, const char* text, void* self);
  std::vector<LogLine> lines_;
};

// The engine sees exactly these variables while alive; the real environment is not touched.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> values = {});
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) { values_[name] = value; }
  void unset(const std::string& name) { values_.erase(name); }

 private:
  static const char* lookup(const char* name);
  std::map<std::string, std::string> values_;
  transcribe::detail::EnvLookup previous_;
};

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Owns a gguf_context being filled for a test file.
class GgufBuilder {
 public:
  GgufBuilder();
  ~GgufBuilder();
  GgufBuilder(const GgufBuilder&) = delete;
  GgufBuilder& operator=(const GgufBuilder&) = delete;

  gguf_context* get() { return ctx_; }
  GgufBuilder& str(const char* key, const char* value);
  GgufBuilder& u32(const char* key, std::uint32_t value);
  GgufBuilder& i32(const char* key, std::int32_t value);
  GgufBuilder& u8(const char* key, std::uint8_t value);
  GgufBuilder& f32(const char* key, float value);
  GgufBuilder& boolean(const char* key, bool value);
  GgufBuilder& strings(const char* key, const std::vector<std::string>& values);
  GgufBuilder& i32s(const char* key, const std::vector<std::int32_t>& values);
  // Adds an F32 (or F16) tensor of the given sizes, innermost first, with the given values.
  GgufBuilder& tensor_f32(const char* name, std::vector<std::int64_t> ne, std::vector<float> values);
  GgufBuilder& tensor_f16(const char* name, std::vector<std::int64_t> ne, const std::vector<float>& values);

  // Writes the file; false when the writer fails.
  bool write(const std::string& path) const;

 private:
  gguf_context* ctx_;
  ggml_context* tensors_ = nullptr;
};

void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

// Whether this process has mapped the Vulkan loader or a Vulkan driver (every one is named
// libvulkan*), as looking for GPU devices does.
bool vulkan_libraries_mapped();
// Whether the machine has the Vulkan loader (opening it maps it, so ask after the check above).
bool vulkan_loader_installed();

}  // namespace transcribe::testing
