#pragma once
// Matrix products of the shared blocks: a plain product that may ask for F32 accumulation, and a
// linear layer with its optional bias.

#include "ggml.h"

namespace transcribe::blocks {

// How a product whose first factor is F16 accumulates: as the back end does by default, or in
// F32 (back ends that would otherwise sum in F16 then widen).
enum class Accumulation { backend_default, f32_for_f16 };

// a · b, with F32 accumulation requested when `accumulation` asks for it and a is F16.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, Accumulation accumulation);

// weight · x, plus the bias when there is one.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

}  // namespace transcribe::blocks
