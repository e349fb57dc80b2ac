// A model file loaded as the program loads one: "general.architecture" picks the family, whose
// loader reads its keys and checks its tensors. Every family has a target of its own built from
// this file over its own seed, so a run spends its time in one loader.
//
// Byte flips mostly land in tensor data, which no loader reads for meaning, so under the engine
// half the mutations work on the metadata instead: a key's value replaced (boundary numbers, an
// edited string, a shortened or grown array), a key removed, or a tensor retyped, after which the
// metadata is written again in front of the file's own data section.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ggml.h"
#include "gguf.h"
#include "speech-engine/core/log/engine_log.h"
#include "transcribe.h"

namespace {

void discard_log(int, const char*, void*) {}
void discard_ggml_log(ggml_log_level, const char*, void*) {}

}  // namespace

FUZZ_ENTRY(model_load)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFile file;
  // Refusals are logged at length; a run only needs the status.
  static const bool quiet =
      (transcribe::set_log_callback(&discard_log, nullptr), ggml_log_set(&discard_ggml_log, nullptr), true);
  (void)quiet;
  file.set(tolvane_fuzz::as_text(data, size));
  transcribe_model* model = nullptr;
  const transcribe_status status = transcribe_model_load_file(file.path().c_str(), nullptr, &model);
  FUZZ_CHECK((status == TRANSCRIBE_OK) == (model != nullptr));
  transcribe_model_free(model);
  return 0;
}

#ifdef TOLVANE_FUZZ_ENGINE

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using Random = std::minstd_rand;

template <typename T>
T pick_integer(T old, Random& random) {
  using Limits = std::numeric_limits<T>;
  switch (random() % 8) {
    case 0: return 0;
    case 1: return 1;
    case 2: return static_cast<T>(-1);
    case 3: return Limits::max();
    case 4: return Limits::min();
    // In unsigned arithmetic, which wraps where the signed forms would overflow.
    case 5: return static_cast<T>(static_cast<std::uint64_t>(old) + 1);
    case 6: return static_cast<T>(static_cast<std::uint64_t>(old) - 1);
    default: return static_cast<T>(static_cast<std::uint64_t>(old) * 2 + random() % 3);
  }
}

template <typename T>
T pick_real(T old, Random& random) {
  switch (random() % 6) {
    case 0: return 0;
    case 1: return -old;
    case 2: return old * 1000;
    case 3: return std::numeric_limits<T>::quiet_NaN();
    case 4: return std::numeric_limits<T>::infinity();
    default: return static_cast<T>(1e30);
  }
}

template <typename T>
T old_value(const gguf_context* gguf, std::int64_t id) {
  T value;
  std::memcpy(&value, gguf_get_val_data(gguf, id), sizeof value);
  return value;
}

std::string mutate_text(std::string text, Random& random) {
  text.resize(text.size() + 8);
  const std::size_t n = LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(text.data()), text.size() - 8, text.size());
  text.resize(n);
  (void)random;
  return text;
}

std::size_t element_size(gguf_type type) {
  switch (type) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_FLOAT32: return 4;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT64: return 8;
    default: return 0;
  }
}

void mutate_array(gguf_context* gguf, std::int64_t id, const char* key, Random& random) {
  const std::size_t n = gguf_get_arr_n(gguf, id);
  const gguf_type type = gguf_get_arr_type(gguf, id);
  // Shorter, longer (its own elements again) or as long, with edited elements.
  const std::size_t choice = random() % 3;
  const std::size_t new_n = choice == 0 ? (n == 0 ? 0 : random() % n) : choice == 1 ? n + 1 + random() % 4 : n;
  if (type == GGUF_TYPE_STRING) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < new_n; ++i) texts.emplace_back(n == 0 ? "" : gguf_get_arr_str(gguf, id, i % n));
    if (choice == 2 && !texts.empty()) {
      std::string& one = texts[random() % texts.size()];
      one = mutate_text(one, random);
    }
    std::vector<const char*> pointers;
    for (const auto& text : texts) pointers.push_back(text.c_str());
    static const char* const kNone = "";
    gguf_set_arr_str(gguf, key, pointers.empty() ? const_cast<const char**>(&kNone) : pointers.data(), pointers.size());
    return;
  }
  const std::size_t bytes = element_size(type);
  if (bytes == 0) return;
  const auto* old = static_cast<const std::uint8_t*>(n == 0 ? nullptr : gguf_get_arr_data(gguf, id));
  std::vector<std::uint8_t> elements(new_n * bytes);
  for (std::size_t i = 0; i < new_n && n > 0; ++i) std::memcpy(&elements[i * bytes], old + (i % n) * bytes, bytes);
  if (choice == 2 && !elements.empty()) LLVMFuzzerMutate(elements.data(), elements.size(), elements.size());
  static const std::uint64_t kNone = 0;
  gguf_set_arr_data(gguf, key, type, elements.empty() ? &kNone : static_cast<const void*>(elements.data()), new_n);
}

// Every key the reader accepts is one the setters take: no NUL in it, never empty.
void mutate_key(gguf_context* gguf, std::int64_t id, Random& random) {
  const std::string key = gguf_get_key(gguf, id);
  switch (gguf_get_kv_type(gguf, id)) {
    case GGUF_TYPE_UINT8:
      gguf_set_val_u8(gguf, key.c_str(), pick_integer(old_value<std::uint8_t>(gguf, id), random));
      break;
    case GGUF_TYPE_INT8:
      gguf_set_val_i8(gguf, key.c_str(), pick_integer(old_value<std::int8_t>(gguf, id), random));
      break;
    case GGUF_TYPE_UINT16:
      gguf_set_val_u16(gguf, key.c_str(), pick_integer(old_value<std::uint16_t>(gguf, id), random));
      break;
    case GGUF_TYPE_INT16:
      gguf_set_val_i16(gguf, key.c_str(), pick_integer(old_value<std::int16_t>(gguf, id), random));
      break;
    case GGUF_TYPE_UINT32:
      // The setters refuse an alignment the reader would refuse: only powers of two up to the limit.
      if (key == GGUF_KEY_GENERAL_ALIGNMENT) {
        gguf_set_val_u32(gguf, key.c_str(), GGUF_MAX_ALIGNMENT >> (random() % 21));
        break;
      }
      gguf_set_val_u32(gguf, key.c_str(), pick_integer(old_value<std::uint32_t>(gguf, id), random));
      break;
    case GGUF_TYPE_INT32:
      gguf_set_val_i32(gguf, key.c_str(), pick_integer(old_value<std::int32_t>(gguf, id), random));
      break;
    case GGUF_TYPE_UINT64:
      gguf_set_val_u64(gguf, key.c_str(), pick_integer(old_value<std::uint64_t>(gguf, id), random));
      break;
    case GGUF_TYPE_INT64:
      gguf_set_val_i64(gguf, key.c_str(), pick_integer(old_value<std::int64_t>(gguf, id), random));
      break;
    case GGUF_TYPE_FLOAT32: gguf_set_val_f32(gguf, key.c_str(), pick_real(old_value<float>(gguf, id), random)); break;
    case GGUF_TYPE_FLOAT64: gguf_set_val_f64(gguf, key.c_str(), pick_real(old_value<double>(gguf, id), random)); break;
    case GGUF_TYPE_BOOL: gguf_set_val_bool(gguf, key.c_str(), !gguf_get_val_bool(gguf, id)); break;
    case GGUF_TYPE_STRING:
      gguf_set_val_str(gguf, key.c_str(), mutate_text(gguf_get_val_str(gguf, id), random).c_str());
      break;
    case GGUF_TYPE_ARRAY: mutate_array(gguf, id, key.c_str(), random); break;
    default: break;
  }
}

// The mutated file's size, or 0 when the input is no GGUF file or the result does not fit.
std::size_t mutate_metadata(std::uint8_t* data, std::size_t size, std::size_t max_size, Random& random) {
  gguf_context* gguf = gguf_init_from_buffer(data, size, {.no_alloc = true, .ctx = nullptr});
  if (gguf == nullptr) return 0;
  const std::size_t data_offset = gguf_get_data_offset(gguf);
  const std::int64_t n_kv = gguf_get_n_kv(gguf);
  const std::int64_t n_tensors = gguf_get_n_tensors(gguf);
  const unsigned action = random() % 16;
  if (action == 0 && n_kv > 0) {
    gguf_remove_key(gguf, gguf_get_key(gguf, static_cast<std::int64_t>(random() % n_kv)));
  } else if (action == 1 && n_tensors > 0) {
    static constexpr ggml_type kTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_I32};
    const auto id = static_cast<std::int64_t>(random() % n_tensors);
    const ggml_type type = kTypes[random() % std::size(kTypes)];
    const char* name = gguf_get_tensor_name(gguf, id);
    // A block type must fit the rows whole, or the writer refuses the record; and the setter
    // finds a tensor by its C name, which a name holding a NUL does not match.
    if (gguf_get_tensor_ne(gguf, id)[0] % ggml_blck_size(type) == 0 && gguf_find_tensor(gguf, name) == id) {
      gguf_set_tensor_type(gguf, name, type);
    }
  } else if (n_kv > 0) {
    mutate_key(gguf, static_cast<std::int64_t>(random() % n_kv), random);
  }
  std::vector<std::uint8_t> out(gguf_get_meta_size(gguf));
  gguf_get_meta_data(gguf, out.data());
  gguf_free(gguf);
  if (data_offset > size || out.size() + (size - data_offset) > max_size) return 0;
  out.insert(out.end(), data + data_offset, data + size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  Random random(seed);
  if (random() % 2 == 0) {
    const std::size_t n = mutate_metadata(data, size, max_size, random);
    if (n > 0) return n;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

#endif
