#pragma once
// Collects what ggml logs while it lives, then puts the previous log callback back.

#include "ggml.h"

#include <string>

namespace ggml_test {

class LogCapture {
 public:
  LogCapture() {
    ggml_log_get(&previous_, &previous_data_);
    ggml_log_set(&LogCapture::record, this);
  }
  ~LogCapture() { ggml_log_set(previous_, previous_data_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text;

 private:
  static void record(enum ggml_log_level, const char* message, void* self) {
    static_cast<LogCapture*>(self)->text += message;
  }
  ggml_log_callback previous_ = nullptr;
  void* previous_data_ = nullptr;
};

}  // namespace ggml_test
