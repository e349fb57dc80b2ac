/* GGUF model files: reading (every size, count and offset checked against the file; a bad file
 * gives NULL and a logged reason) and writing (key/value metadata plus tensor data).
 *
 * Layout: "GGUF", uint32 version, int64 tensor count, int64 key/value count, the key/value
 * records, the tensor-info records, zero padding to the alignment, then the tensor data. All
 * integers little-endian; strings are a uint64 length followed by the bytes. */
#ifndef GGUF_H
#define GGUF_H

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define GGUF_MAGIC "GGUF"
#define GGUF_VERSION 3
#define GGUF_KEY_GENERAL_ALIGNMENT "general.alignment"
#define GGUF_DEFAULT_ALIGNMENT 32
// The largest "general.alignment" the reader accepts and the setters store. The writer pads the
// metadata to the alignment even without tensors, so an unbounded one would make a few hundred
// bytes of file ask for gigabytes; model files use 32 or a memory page.
#define GGUF_MAX_ALIGNMENT (1u << 20)

#ifdef __cplusplus
extern "C" {
#endif

enum gguf_type {
  GGUF_TYPE_UINT8 = 0,
  GGUF_TYPE_INT8 = 1,
  GGUF_TYPE_UINT16 = 2,
  GGUF_TYPE_INT16 = 3,
  GGUF_TYPE_UINT32 = 4,
  GGUF_TYPE_INT32 = 5,
  GGUF_TYPE_FLOAT32 = 6,
  GGUF_TYPE_BOOL = 7,
  GGUF_TYPE_STRING = 8,
  GGUF_TYPE_ARRAY = 9,
  GGUF_TYPE_UINT64 = 10,
  GGUF_TYPE_INT64 = 11,
  GGUF_TYPE_FLOAT64 = 12,
  GGUF_TYPE_COUNT, /* not a type */
};

struct gguf_context;

struct gguf_init_params {
  /* With ctx set: true creates tensors without data, false reads the whole data section into
   * the context and points every tensor into it. */
  bool no_alloc;
  /* NULL reads metadata only; otherwise receives a new ggml context with one tensor per
   * tensor record, in file order. */
  struct ggml_context** ctx;
};

GGML_API struct gguf_context* gguf_init_empty(void);
GGML_API struct gguf_context* gguf_init_from_file(const char* fname, struct gguf_init_params params);
/* Reads from the stream's current position, which counts as the start of the file. */
GGML_API struct gguf_context* gguf_init_from_file_ptr(FILE* file, struct gguf_init_params params);
GGML_API struct gguf_context* gguf_init_from_buffer(const void* data, size_t size, struct gguf_init_params params);
GGML_API void gguf_free(struct gguf_context* ctx);

GGML_API const char* gguf_type_name(enum gguf_type type); /* NULL for an unknown type */

GGML_API uint32_t gguf_get_version(const struct gguf_context* ctx);
GGML_API size_t gguf_get_alignment(const struct gguf_context* ctx);
/* Absolute offset of the data section in the file. */
GGML_API size_t gguf_get_data_offset(const struct gguf_context* ctx);

/* Key/value pairs, identified by their index in file (or insertion) order. The getters abort on
 * an index out of range or a value of another type. */
GGML_API int64_t gguf_get_n_kv(const struct gguf_context* ctx);
GGML_API int64_t gguf_find_key(const struct gguf_context* ctx, const char* key); /* -1 if absent */
GGML_API const char* gguf_get_key(const struct gguf_context* ctx, int64_t key_id);

GGML_API enum gguf_type gguf_get_kv_type(const struct gguf_context* ctx, int64_t key_id);
GGML_API enum gguf_type gguf_get_arr_type(const struct gguf_context* ctx, int64_t key_id);

GGML_API uint8_t gguf_get_val_u8(const struct gguf_context* ctx, int64_t key_id);
GGML_API int8_t gguf_get_val_i8(const struct gguf_context* ctx, int64_t key_id);
GGML_API uint16_t gguf_get_val_u16(const struct gguf_context* ctx, int64_t key_id);
GGML_API int16_t gguf_get_val_i16(const struct gguf_context* ctx, int64_t key_id);
GGML_API uint32_t gguf_get_val_u32(const struct gguf_context* ctx, int64_t key_id);
GGML_API int32_t gguf_get_val_i32(const struct gguf_context* ctx, int64_t key_id);
GGML_API float gguf_get_val_f32(const struct gguf_context* ctx, int64_t key_id);
GGML_API uint64_t gguf_get_val_u64(const struct gguf_context* ctx, int64_t key_id);
GGML_API int64_t gguf_get_val_i64(const struct gguf_context* ctx, int64_t key_id);
GGML_API double gguf_get_val_f64(const struct gguf_context* ctx, int64_t key_id);
GGML_API bool gguf_get_val_bool(const struct gguf_context* ctx, int64_t key_id);
/* Valid until gguf_free. */
GGML_API const char* gguf_get_val_str(const struct gguf_context* ctx, int64_t key_id);
/* The raw bytes of a scalar value (not for strings or arrays). */
GGML_API const void* gguf_get_val_data(const struct gguf_context* ctx, int64_t key_id);

GGML_API size_t gguf_get_arr_n(const struct gguf_context* ctx, int64_t key_id);
/* The packed elements of an array of scalars (bools one byte each); aborts for strings. */
GGML_API const void* gguf_get_arr_data(const struct gguf_context* ctx, int64_t key_id);
GGML_API const char* gguf_get_arr_str(const struct gguf_context* ctx, int64_t key_id, size_t i);

/* Tensor records, by index in file (or insertion) order. */
GGML_API int64_t gguf_get_n_tensors(const struct gguf_context* ctx);
GGML_API int64_t gguf_find_tensor(const struct gguf_context* ctx, const char* name);       /* -1 if absent */
GGML_API size_t gguf_get_tensor_offset(const struct gguf_context* ctx, int64_t tensor_id); /* from the data section */
GGML_API const char* gguf_get_tensor_name(const struct gguf_context* ctx, int64_t tensor_id);
GGML_API enum ggml_type gguf_get_tensor_type(const struct gguf_context* ctx, int64_t tensor_id);
GGML_API const int64_t* gguf_get_tensor_ne(const struct gguf_context* ctx, int64_t tensor_id); /* 4 entries */
GGML_API size_t gguf_get_tensor_size(const struct gguf_context* ctx, int64_t tensor_id);

/* Writing. Setting a key that exists replaces its value in place. Setting "general.alignment"
 * (uint32, a power of two) changes the alignment of the file. */
GGML_API int64_t gguf_remove_key(struct gguf_context* ctx, const char* key); /* old index or -1 */
GGML_API void gguf_set_val_u8(struct gguf_context* ctx, const char* key, uint8_t val);
GGML_API void gguf_set_val_i8(struct gguf_context* ctx, const char* key, int8_t val);
GGML_API void gguf_set_val_u16(struct gguf_context* ctx, const char* key, uint16_t val);
GGML_API void gguf_set_val_i16(struct gguf_context* ctx, const char* key, int16_t val);
GGML_API void gguf_set_val_u32(struct gguf_context* ctx, const char* key, uint32_t val);
GGML_API void gguf_set_val_i32(struct gguf_context* ctx, const char* key, int32_t val);
GGML_API void gguf_set_val_f32(struct gguf_context* ctx, const char* key, float val);
GGML_API void gguf_set_val_u64(struct gguf_context* ctx, const char* key, uint64_t val);
GGML_API void gguf_set_val_i64(struct gguf_context* ctx, const char* key, int64_t val);
GGML_API void gguf_set_val_f64(struct gguf_context* ctx, const char* key, double val);
GGML_API void gguf_set_val_bool(struct gguf_context* ctx, const char* key, bool val);
GGML_API void gguf_set_val_str(struct gguf_context* ctx, const char* key, const char* val);
/* n elements of a scalar type (not STRING or ARRAY), copied. */
GGML_API void gguf_set_arr_data(struct gguf_context* ctx, const char* key, enum gguf_type type, const void* data,
                                size_t n);
GGML_API void gguf_set_arr_str(struct gguf_context* ctx, const char* key, const char** data, size_t n);
/* Copies every key/value pair of src into ctx. */
GGML_API void gguf_set_kv(struct gguf_context* ctx, const struct gguf_context* src);

/* Adds a record for the tensor (name, type, shape) after the previous ones; its data is taken
 * from the tensor when the file is written, so it must stay alive until then. Aborts on a
 * duplicate name. */
GGML_API void gguf_add_tensor(struct gguf_context* ctx, const struct ggml_tensor* tensor);
/* Changes the type of a record (the offsets of the later ones follow). */
GGML_API void gguf_set_tensor_type(struct gguf_context* ctx, const char* name, enum ggml_type type);
/* Takes the record's bytes from data instead of the tensor (data must stay alive). */
GGML_API void gguf_set_tensor_data(struct gguf_context* ctx, const char* name, const void* data);

/* Writes the file; only_meta leaves out the data section. false (logged) when it fails. */
GGML_API bool gguf_write_to_file(const struct gguf_context* ctx, const char* fname, bool only_meta);
/* Size and bytes of everything before the data section, padding included. */
GGML_API size_t gguf_get_meta_size(const struct gguf_context* ctx);
GGML_API void gguf_get_meta_data(const struct gguf_context* ctx, void* data);

#ifdef __cplusplus
}
#endif

#endif /* GGUF_H */
