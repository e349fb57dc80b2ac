#pragma once
// Typed reads of one GGUF key for the tokenizer. Each answers whether the key was absent, read, or
// present with another type (or shape), and writes the out value only when it was read, so a bad
// file can never make the tokenizer read past a value or abort inside the GGUF getters.

#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

namespace transcribe::tokenizer_detail {

enum class KeyRead {
  absent = 0,
  read = 1,
  wrong_type = 2,
};

// STRING.
KeyRead try_str(const gguf_context* gguf, const char* key, std::string& out);

// ARRAY of STRING; the whole list is replaced.
KeyRead read_str_array(const gguf_context* gguf, const char* key, std::vector<std::string>& out);

// UINT32 or INT32. A UINT32 above INT32_MAX cannot be held as an id and counts as the wrong type.
KeyRead try_int(const gguf_context* gguf, const char* key, std::int32_t& out);

// ARRAY of exactly FLOAT32 / INT32 elements whose data is present; every element is copied.
KeyRead read_f32_array(const gguf_context* gguf, const char* key, std::vector<float>& out);
KeyRead read_i32_array(const gguf_context* gguf, const char* key, std::vector<std::int32_t>& out);

}  // namespace transcribe::tokenizer_detail
