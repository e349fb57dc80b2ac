#pragma once
// Caps the kernel family for the lifetime of the object, so a test can run every vector level.

#include "ggml-compat/src/cpu/test_hooks.h"

namespace ggml_test {

class VecLevelLimit {
 public:
  explicit VecLevelLimit(int level) : previous_(ggml_compat_set_vec_level_limit(level)) {}
  ~VecLevelLimit() { ggml_compat_set_vec_level_limit(previous_); }
  VecLevelLimit(const VecLevelLimit&) = delete;
  VecLevelLimit& operator=(const VecLevelLimit&) = delete;

 private:
  int previous_;
};

}  // namespace ggml_test
