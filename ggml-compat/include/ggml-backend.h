/* Back ends, devices, registries, buffers and the multi-back-end scheduler.
 *
 * A back end computes graphs; a device creates back ends and owns a default buffer type; a
 * registry lists devices. The global registry always holds the CPU registry, which stays last, so
 * accelerator devices enumerate before the CPU device. Misuse (an index out of range, a tensor
 * without a buffer, a read past a tensor's end) aborts through ggml_abort. */
#ifndef GGML_BACKEND_H
#define GGML_BACKEND_H

#include "ggml-alloc.h"
#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handles (the same typedefs appear in ggml-alloc.h; C11 allows the repetition). */
typedef struct ggml_backend_buffer_type* ggml_backend_buffer_type_t;
typedef struct ggml_backend_buffer* ggml_backend_buffer_t;
typedef struct ggml_backend* ggml_backend_t;
typedef struct ggml_backend_reg* ggml_backend_reg_t;
typedef struct ggml_backend_device* ggml_backend_dev_t;
typedef struct ggml_backend_sched* ggml_backend_sched_t;

/* ---------------------------------------------------------------------------------------------
 * Buffer types and buffers */

enum ggml_backend_buffer_usage {
  GGML_BACKEND_BUFFER_USAGE_ANY = 0,
  GGML_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
  GGML_BACKEND_BUFFER_USAGE_COMPUTE = 2,
};

GGML_API const char* ggml_backend_buft_name(ggml_backend_buffer_type_t buft);
/* A size of 0 gives a valid zero-size buffer whose base is NULL. NULL when memory runs out. */
GGML_API ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size);
GGML_API size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft);
GGML_API size_t ggml_backend_buft_get_max_size(ggml_backend_buffer_type_t buft);
GGML_API size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, const struct ggml_tensor* tensor);
GGML_API bool ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_dev_t ggml_backend_buft_get_device(ggml_backend_buffer_type_t buft);

GGML_API const char* ggml_backend_buffer_name(ggml_backend_buffer_t buffer);
GGML_API void ggml_backend_buffer_free(ggml_backend_buffer_t buffer);
GGML_API void* ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer);
GGML_API enum ggml_status ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor);
GGML_API size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_max_size(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, const struct ggml_tensor* tensor);
GGML_API void ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value);
GGML_API bool ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer);
GGML_API void ggml_backend_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage);
GGML_API enum ggml_backend_buffer_usage ggml_backend_buffer_get_usage(ggml_backend_buffer_t buffer);
GGML_API ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer);
GGML_API void ggml_backend_buffer_reset(ggml_backend_buffer_t buffer);

/* Raw byte access to a tensor's storage (its own buffer, or its base's for views). */
GGML_API void ggml_backend_tensor_set(struct ggml_tensor* tensor, const void* data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get(const struct ggml_tensor* tensor, void* data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_memset(struct ggml_tensor* tensor, uint8_t value, size_t offset, size_t size);
/* Copies all bytes of src into dst; both need the same layout (type, ne, nb). */
GGML_API void ggml_backend_tensor_copy(struct ggml_tensor* src, struct ggml_tensor* dst);

/* CPU buffers: host memory aligned to 32 bytes ("CPU"), and caller memory wrapped without being
 * freed by the buffer ("CPU_Mapped"; ptr aligned to 32 bytes). */
GGML_API ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void);
GGML_API ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void* ptr, size_t size);

/* Places an unallocated tensor at addr inside buffer / gives a view its base's buffer and data. */
GGML_API enum ggml_status ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor,
                                                    void* addr);
GGML_API enum ggml_status ggml_backend_view_init(struct ggml_tensor* tensor);

/* ---------------------------------------------------------------------------------------------
 * Back ends */

GGML_API const char* ggml_backend_name(ggml_backend_t backend);
GGML_API void ggml_backend_free(ggml_backend_t backend);
GGML_API ggml_backend_dev_t ggml_backend_get_device(ggml_backend_t backend);

GGML_API ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend);
GGML_API ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size);
GGML_API size_t ggml_backend_get_alignment(ggml_backend_t backend);
GGML_API size_t ggml_backend_get_max_size(ggml_backend_t backend);

GGML_API void ggml_backend_synchronize(ggml_backend_t backend);
GGML_API enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph* cgraph);
GGML_API enum ggml_status ggml_backend_graph_compute_async(ggml_backend_t backend, struct ggml_cgraph* cgraph);

GGML_API bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor* op);
GGML_API bool ggml_backend_supports_buft(ggml_backend_t backend, ggml_backend_buffer_type_t buft);
GGML_API bool ggml_backend_offload_op(ggml_backend_t backend, const struct ggml_tensor* op);

/* ---------------------------------------------------------------------------------------------
 * Devices */

enum ggml_backend_dev_type {
  GGML_BACKEND_DEVICE_TYPE_CPU = 0,   /* the host processor */
  GGML_BACKEND_DEVICE_TYPE_GPU = 1,   /* a discrete GPU with its own memory */
  GGML_BACKEND_DEVICE_TYPE_IGPU = 2,  /* a GPU that shares host memory */
  GGML_BACKEND_DEVICE_TYPE_ACCEL = 3, /* an accelerator used beside the CPU */
  GGML_BACKEND_DEVICE_TYPE_META = 4,  /* a device made of other devices */
};

struct ggml_backend_dev_caps {
  bool async;
  bool host_buffer;
  bool buffer_from_host_ptr;
  bool events;
  bool mmap_support;
};

struct ggml_backend_dev_props {
  const char* name;
  const char* description;
  size_t memory_free;
  size_t memory_total;
  enum ggml_backend_dev_type type;
  const char* device_id; /* lower-case PCI bus id, or NULL */
  struct ggml_backend_dev_caps caps;
};

GGML_API const char* ggml_backend_dev_name(ggml_backend_dev_t device);
GGML_API const char* ggml_backend_dev_description(ggml_backend_dev_t device);
GGML_API void ggml_backend_dev_memory(ggml_backend_dev_t device, size_t* free, size_t* total);
GGML_API enum ggml_backend_dev_type ggml_backend_dev_type(ggml_backend_dev_t device);
GGML_API void ggml_backend_dev_get_props(ggml_backend_dev_t device, struct ggml_backend_dev_props* props);
GGML_API ggml_backend_reg_t ggml_backend_dev_backend_reg(ggml_backend_dev_t device);
/* A new back end on the device; NULL when it cannot start. */
GGML_API ggml_backend_t ggml_backend_dev_init(ggml_backend_dev_t device, const char* params);
GGML_API ggml_backend_buffer_type_t ggml_backend_dev_buffer_type(ggml_backend_dev_t device);
/* A host buffer type the device reads fast, or NULL. */
GGML_API ggml_backend_buffer_type_t ggml_backend_dev_host_buffer_type(ggml_backend_dev_t device);
/* Wraps caller memory (not freed by the buffer); NULL when the device cannot. */
GGML_API ggml_backend_buffer_t ggml_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void* ptr, size_t size,
                                                                     size_t max_tensor_size);
GGML_API bool ggml_backend_dev_supports_op(ggml_backend_dev_t device, const struct ggml_tensor* op);
GGML_API bool ggml_backend_dev_supports_buft(ggml_backend_dev_t device, ggml_backend_buffer_type_t buft);
GGML_API bool ggml_backend_dev_offload_op(ggml_backend_dev_t device, const struct ggml_tensor* op);

/* ---------------------------------------------------------------------------------------------
 * Registries */

GGML_API const char* ggml_backend_reg_name(ggml_backend_reg_t reg);
GGML_API size_t ggml_backend_reg_dev_count(ggml_backend_reg_t reg);
GGML_API ggml_backend_dev_t ggml_backend_reg_dev_get(ggml_backend_reg_t reg, size_t index);
/* An optional extra function of the registry, looked up by name; NULL when unknown. */
GGML_API void* ggml_backend_reg_get_proc_address(ggml_backend_reg_t reg, const char* name);

/* Functions that registries may answer through ggml_backend_reg_get_proc_address. */
typedef void (*ggml_backend_set_n_threads_t)(ggml_backend_t backend, int n_threads);
typedef void (*ggml_backend_set_abort_callback_t)(ggml_backend_t backend, ggml_abort_callback abort_callback,
                                                  void* abort_callback_data);
/* NULL-terminated list of extra buffer types of a device. */
typedef ggml_backend_buffer_type_t* (*ggml_backend_dev_get_extra_bufts_t)(ggml_backend_dev_t device);

struct ggml_backend_feature {
  const char* name;
  const char* value;
};
/* Name/value pairs describing the build, terminated by an entry whose name is NULL. */
typedef struct ggml_backend_feature* (*ggml_backend_get_features_t)(ggml_backend_reg_t reg);

/* The global registry. Built on first use; the CPU registry and its device always come last.
 * The calls that list every registry or device, or look for a GPU, look for the GPU devices
 * first (once per process, which starts their drivers); asking only for CPU or accelerator
 * devices starts none. */
GGML_API void ggml_backend_register(ggml_backend_reg_t reg);
GGML_API void ggml_backend_device_register(ggml_backend_dev_t device);

GGML_API size_t ggml_backend_reg_count(void);
GGML_API ggml_backend_reg_t ggml_backend_reg_get(size_t index);
GGML_API ggml_backend_reg_t ggml_backend_reg_by_name(const char* name); /* case-insensitive */

GGML_API size_t ggml_backend_dev_count(void);
GGML_API ggml_backend_dev_t ggml_backend_dev_get(size_t index);
GGML_API ggml_backend_dev_t ggml_backend_dev_by_name(const char* name); /* case-insensitive */
GGML_API ggml_backend_dev_t ggml_backend_dev_by_type(enum ggml_backend_dev_type type);
/* The devices of one type, in list order (ggml-compat's own); NULL past the last. */
GGML_API size_t ggml_compat_backend_dev_count_of_type(enum ggml_backend_dev_type type);
GGML_API ggml_backend_dev_t ggml_compat_backend_dev_get_of_type(enum ggml_backend_dev_type type, size_t index);

/* First device of that type / with that name; NULL when there is none or it cannot start. */
GGML_API ggml_backend_t ggml_backend_init_by_name(const char* name, const char* params);
GGML_API ggml_backend_t ggml_backend_init_by_type(enum ggml_backend_dev_type type, const char* params);
/* A GPU, else an integrated GPU, else the CPU. */
GGML_API ggml_backend_t ggml_backend_init_best(void);

/* ---------------------------------------------------------------------------------------------
 * Scheduler: runs one graph over several back ends, splitting it where the back end changes and
 * copying the inputs of each split into memory its back end can read.
 *
 * Per run: ggml_backend_sched_reset, ggml_backend_sched_alloc_graph, write the inputs,
 * ggml_backend_sched_graph_compute, read the outputs. */

/* backends in priority order (the last one must be a CPU back end); bufts NULL = the back ends'
 * default buffer types; graph_size = the largest node + leaf count of the graphs to run;
 * op_offload lets a higher-priority back end take ops whose weights sit in host memory. */
GGML_API ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t* backends, ggml_backend_buffer_type_t* bufts,
                                                     int n_backends, size_t graph_size, bool parallel, bool op_offload);
GGML_API void ggml_backend_sched_free(ggml_backend_sched_t sched);

/* Sizes the compute buffers for a worst-case graph; the graph is left unallocated. */
GGML_API bool ggml_backend_sched_reserve(ggml_backend_sched_t sched, struct ggml_cgraph* measure_graph);
GGML_API int ggml_backend_sched_get_n_backends(ggml_backend_sched_t sched);
GGML_API ggml_backend_t ggml_backend_sched_get_backend(ggml_backend_sched_t sched, int index);
GGML_API int ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched);
GGML_API int ggml_backend_sched_get_n_copies(ggml_backend_sched_t sched);
GGML_API ggml_backend_buffer_type_t ggml_backend_sched_get_buffer_type(ggml_backend_sched_t sched,
                                                                       ggml_backend_t backend);
GGML_API size_t ggml_backend_sched_get_buffer_size(ggml_backend_sched_t sched, ggml_backend_t backend);

/* Pins a node of the next graph to a back end / the back end a node of the allocated graph runs on. */
GGML_API void ggml_backend_sched_set_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor* node,
                                                    ggml_backend_t backend);
GGML_API ggml_backend_t ggml_backend_sched_get_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor* node);

/* false when a compute buffer cannot be allocated. Aborts when a graph is already allocated. */
GGML_API bool ggml_backend_sched_alloc_graph(ggml_backend_sched_t sched, struct ggml_cgraph* graph);
GGML_API enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph* graph);
GGML_API enum ggml_status ggml_backend_sched_graph_compute_async(ggml_backend_sched_t sched, struct ggml_cgraph* graph);
GGML_API void ggml_backend_sched_synchronize(ggml_backend_sched_t sched);

/* Forgets the allocated graph: its tensors keep dangling data pointers. */
GGML_API void ggml_backend_sched_reset(ggml_backend_sched_t sched);

#ifdef __cplusplus
}
#endif

#endif /* GGML_BACKEND_H */
