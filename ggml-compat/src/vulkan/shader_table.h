// The compute shaders embedded at build time, as SPIR-V words, looked up by variant name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ggml_compat::vulkan {

struct ShaderCode {
  const char* name;
  const uint32_t* words;
  size_t word_count;
};

// NULL when no shader of that name was built.
const ShaderCode* find_shader(const char* name);

}  // namespace ggml_compat::vulkan
