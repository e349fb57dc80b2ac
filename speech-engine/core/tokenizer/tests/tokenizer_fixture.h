#pragma once
// Shared by the tokenizer tests: tiny GGUF key sets that go through the real file bytes, and a
// capture of the engine log.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gguf.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/tokenizer/tokenizer.h"

namespace transcribe::tokenizer_test {

struct GgufDeleter {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

// Key/value pairs written with the GGUF writer and read back from the file bytes, so the tokenizer
// sees exactly what a model file gives it.
class GgufKeys {
 public:
  GgufKeys() : ctx_(gguf_init_empty()) {}

  GgufKeys& str(const char* key, const char* value) {
    gguf_set_val_str(ctx_.get(), key, value);
    return *this;
  }
  GgufKeys& strs(const char* key, const std::vector<std::string>& values) {
    std::vector<const char*> pointers;
    for (const std::string& value : values) pointers.push_back(value.c_str());
    gguf_set_arr_str(ctx_.get(), key, pointers.data(), pointers.size());
    return *this;
  }
  GgufKeys& f32s(const char* key, const std::vector<float>& values) {
    gguf_set_arr_data(ctx_.get(), key, GGUF_TYPE_FLOAT32, values.data(), values.size());
    return *this;
  }
  GgufKeys& i32s(const char* key, const std::vector<std::int32_t>& values) {
    gguf_set_arr_data(ctx_.get(), key, GGUF_TYPE_INT32, values.data(), values.size());
    return *this;
  }
  GgufKeys& u32(const char* key, std::uint32_t value) {
    gguf_set_val_u32(ctx_.get(), key, value);
    return *this;
  }
  GgufKeys& i32(const char* key, std::int32_t value) {
    gguf_set_val_i32(ctx_.get(), key, value);
    return *this;
  }
  gguf_context* raw() { return ctx_.get(); }

  // The keys as a reader of the written file sees them.
  GgufPtr reread() const {
    std::vector<std::uint8_t> bytes(gguf_get_meta_size(ctx_.get()));
    gguf_get_meta_data(ctx_.get(), bytes.data());
    GgufPtr read(gguf_init_from_buffer(bytes.data(), bytes.size(), gguf_init_params{true, nullptr}));
    EXPECT_NE(read, nullptr) << "the GGUF writer's bytes did not read back";
    return read;
  }

  // Loads a fresh tokenizer from the written keys.
  transcribe_status load_into(Tokenizer& tokenizer) const {
    const GgufPtr read = reread();
    return read == nullptr ? -1 : tokenizer.load(read.get());
  }

 private:
  GgufPtr ctx_;
};

struct LogLine {
  int level;
  std::string text;
};

// Collects the engine log while the test runs; the log goes back to standard error afterwards.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override { set_log_callback(&LoggedTest::collect, &lines_); }
  void TearDown() override { set_log_callback(nullptr, nullptr); }

  const std::vector<LogLine>& log() const { return lines_; }
  void clear_log() { lines_.clear(); }

  // The single line logged since the last clear, at the given level.
  void expect_one_line(int level, const std::string& text) const {
    ASSERT_EQ(lines_.size(), 1u) << "expected exactly: " << text;
    EXPECT_EQ(lines_[0].level, level);
    EXPECT_EQ(lines_[0].text, text);
  }

 private:
  static void collect(int level, const char* text, void* user_data) {
    static_cast<std::vector<LogLine>*>(user_data)->push_back({level, text});
  }

  std::vector<LogLine> lines_;
};

}  // namespace transcribe::tokenizer_test
