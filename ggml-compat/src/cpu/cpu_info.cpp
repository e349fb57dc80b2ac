// Processor features, NUMA stubs, element access helpers and CPU row conversions.
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include "ggml-cpu.h"

using namespace ggml_core;

namespace {

#if defined(__x86_64__) || defined(__i386__)
// __builtin_cpu_supports accepts just a string literal, so this has to be a macro. It may return
// any nonzero value for a present feature, which the conditional turns into 1.
#define CPU_HAS(feature) (__builtin_cpu_supports(feature) ? 1 : 0)
#else
// Drops its argument, so x86 feature names never reach a compiler that does not know them.
#define CPU_HAS(feature) 0
#endif

// Checks each index against its own dimension, so an i0 past the row end fails here instead of
// landing in the next row.
char* element_address(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
  GGML_ASSERT(t->data != nullptr);
  GGML_ASSERT(i0 >= 0 && i0 < t->ne[0] && i1 >= 0 && i1 < t->ne[1] && i2 >= 0 && i2 < t->ne[2] && i3 >= 0 &&
              i3 < t->ne[3]);
  return element_ptr(t, i0, i1, i2, i3);
}

// Splits the flat index into coordinates, lowest dimension fastest: with ne = {4, 3, 1, 1}, i = 6
// gives i0 = 2, i1 = 1. The bounds check is left to element_address.
char* flat_address(const ggml_tensor* t, int i) {
  int64_t i0, i1, i2, i3;
  ggml_unravel_index(t, i, &i0, &i1, &i2, &i3);
  return element_address(t, i0, i1, i2, i3);
}

// Integer types are read without a detour through float, whose 24-bit precision would turn
// 16777217 into 16777216. Other types are loaded as float and truncated toward zero (-2.9 gives
// -2), so their value must fit int32.
int32_t read_int(const ggml_tensor* t, const char* p) {
  switch (t->type) {
    case GGML_TYPE_I8: return *reinterpret_cast<const int8_t*>(p);
    case GGML_TYPE_I16: {
      // memcpy needs no particular alignment of p and keeps to the aliasing rules.
      int16_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case GGML_TYPE_I32: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    default: return static_cast<int32_t>(load_element(t->type, p));
  }
}

// Narrow types keep the low bits and do not saturate: 300 stored as I8 becomes 44.
void write_int(const ggml_tensor* t, char* p, int32_t value) {
  switch (t->type) {
    case GGML_TYPE_I8: *reinterpret_cast<int8_t*>(p) = static_cast<int8_t>(value); return;
    case GGML_TYPE_I16: {
      const auto v = static_cast<int16_t>(value);
      std::memcpy(p, &v, sizeof v);
      return;
    }
    case GGML_TYPE_I32: std::memcpy(p, &value, sizeof value); return;
    // Goes through float, so magnitudes above 2^24 may be rounded before they are stored.
    default: store_element(t->type, p, static_cast<float>(value));
  }
}

// I8 and I16 go through read_int; both fit a float exactly. I32 takes the load_element path.
float read_float(const ggml_tensor* t, const char* p) {
  if (t->type == GGML_TYPE_I8 || t->type == GGML_TYPE_I16) {
    return static_cast<float>(read_int(t, p));
  }
  return load_element(t->type, p);
}

// For I8 and I16 the fraction is cut off first and write_int then narrows: 300.5 becomes 300, then
// 44 in an I8 tensor.
void write_float(const ggml_tensor* t, char* p, float value) {
  if (t->type == GGML_TYPE_I8 || t->type == GGML_TYPE_I16) {
    write_int(t, p, static_cast<int32_t>(value));
    return;
  }
  store_element(t->type, p, value);
}

}  // namespace

extern "C" {

// The strategy is ignored, and ggml_is_numa answers false whatever was passed.
void ggml_numa_init(enum ggml_numa_strategy numa) { GGML_UNUSED(numa); }

bool ggml_is_numa(void) { return false; }

// Nothing to prepare: the compiler's runtime detects the processor in a constructor before main.
void ggml_cpu_init(void) {}

int32_t ggml_get_i32_1d(const struct ggml_tensor* tensor, int i) { return read_int(tensor, flat_address(tensor, i)); }

// const covers the tensor header; the write goes to the memory its data pointer refers to.
void ggml_set_i32_1d(const struct ggml_tensor* tensor, int i, int32_t value) {
  write_int(tensor, flat_address(tensor, i), value);
}

int32_t ggml_get_i32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3) {
  return read_int(tensor, element_address(tensor, i0, i1, i2, i3));
}

void ggml_set_i32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3, int32_t value) {
  write_int(tensor, element_address(tensor, i0, i1, i2, i3), value);
}

// An I32 element beyond 2^24 may come back rounded; ggml_get_i32_1d returns it exactly.
float ggml_get_f32_1d(const struct ggml_tensor* tensor, int i) { return read_float(tensor, flat_address(tensor, i)); }

void ggml_set_f32_1d(const struct ggml_tensor* tensor, int i, float value) {
  write_float(tensor, flat_address(tensor, i), value);
}

float ggml_get_f32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3) {
  return read_float(tensor, element_address(tensor, i0, i1, i2, i3));
}

void ggml_set_f32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3, float value) {
  write_float(tensor, element_address(tensor, i0, i1, i2, i3), value);
}

// The x86 queries ask the running processor, not which kernel family computations use.
int ggml_cpu_has_sse3(void) { return CPU_HAS("sse3"); }
int ggml_cpu_has_ssse3(void) { return CPU_HAS("ssse3"); }
int ggml_cpu_has_avx(void) { return CPU_HAS("avx"); }
int ggml_cpu_has_avx_vnni(void) { return CPU_HAS("avxvnni"); }
int ggml_cpu_has_avx2(void) { return CPU_HAS("avx2"); }
int ggml_cpu_has_bmi2(void) { return CPU_HAS("bmi2"); }
int ggml_cpu_has_f16c(void) { return CPU_HAS("f16c"); }
int ggml_cpu_has_fma(void) { return CPU_HAS("fma"); }
int ggml_cpu_has_avx512(void) { return CPU_HAS("avx512f"); }
int ggml_cpu_has_avx512_vbmi(void) { return CPU_HAS("avx512vbmi"); }
int ggml_cpu_has_avx512_vnni(void) { return CPU_HAS("avx512vnni"); }
int ggml_cpu_has_avx512_bf16(void) { return CPU_HAS("avx512bf16"); }
// From here on the answers are fixed at 0 on every architecture, without asking the processor.
int ggml_cpu_has_amx_int8(void) { return 0; }
int ggml_cpu_has_neon(void) { return 0; }
int ggml_cpu_has_arm_fma(void) { return 0; }
int ggml_cpu_has_fp16_va(void) { return 0; }
int ggml_cpu_has_dotprod(void) { return 0; }
int ggml_cpu_has_matmul_int8(void) { return 0; }
int ggml_cpu_has_sve(void) { return 0; }
int ggml_cpu_get_sve_cnt(void) { return 0; }
int ggml_cpu_has_sme(void) { return 0; }
int ggml_cpu_has_riscv_v(void) { return 0; }
int ggml_cpu_has_vsx(void) { return 0; }
int ggml_cpu_has_vxe(void) { return 0; }
int ggml_cpu_has_wasm_simd(void) { return 0; }
int ggml_cpu_has_llamafile(void) { return 0; }

void ggml_cpu_fp32_to_fp16(const float* x, ggml_fp16_t* y, int64_t n) { ggml_fp32_to_fp16_row(x, y, n); }

void ggml_cpu_fp16_to_fp32(const ggml_fp16_t* x, float* y, int64_t n) { ggml_fp16_to_fp32_row(x, y, n); }

void ggml_cpu_fp32_to_bf16(const float* x, ggml_bf16_t* y, int64_t n) { ggml_fp32_to_bf16_row(x, y, n); }

void ggml_cpu_bf16_to_fp32(const ggml_bf16_t* x, float* y, int64_t n) { ggml_bf16_to_fp32_row(x, y, n); }

}  // extern "C"
