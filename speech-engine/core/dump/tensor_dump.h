#pragma once
// Debug dumps of intermediate tensors. With TRANSCRIBE_DUMP_DIR set (and not empty) each dump
// writes <dir>/<stage><name>.f32 (raw host-order floats, row-major) and a .json sidecar with the
// shape and simple statistics. Dumping never fails a run: problems go to standard error and the
// dump is skipped.

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

// Reads TRANSCRIBE_DUMP_DIR on the first call; answers whether dumping is on.
bool transcribe_dump_init();
bool transcribe_dump_enabled();

// Marks the tensor as a graph output while dumping, so its value survives the computation.
void transcribe_dump_keep_output(ggml_tensor* tensor);

// Names the tensor and keeps it for the dump, the step every graph takes at a point worth
// inspecting; a null tensor passes through.
ggml_tensor* transcribe_dump_tap(ggml_tensor* tensor, const std::string& name);

// A stack of stage names; the top is the prefix of the dump file names.
void transcribe_dump_push_stage(const char* stage);
void transcribe_dump_pop_stage();

// F32 tensors only; the data is copied back from the tensor's back end.
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage);

// n floats of shape shape[0..n_dims) (outermost first).
void dump_host_f32(const char* name, const float* data, std::int64_t n, const std::int64_t* shape, int n_dims,
                   const char* stage);

// Sizes outermost first, leaving out the outer dimensions of size 1: [512, 100, 1, 1]
// (innermost first) gives [100, 512].
std::vector<std::int64_t> transcribe_tensor_shape(const ggml_tensor* tensor);

// "transcribe-debug: " and the text on standard error.
void transcribe_debug_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace detail {

// Forgets the dump state so the next transcribe_dump_init reads the environment again.
void reset_dump_state_for_testing();

}  // namespace detail

}  // namespace transcribe
