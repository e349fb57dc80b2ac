// The CPU buffer types, the CPU device and the CPU registry with its table of extra functions.
#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/backend/cpu_backend.h"
#include "ggml-cpu.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

namespace ggml_compat::backend {
namespace {

// Must stay a power of two: ggml_backend_cpu_buffer_from_ptr tests pointers with the mask
// kCpuAlignment - 1.
constexpr size_t kCpuAlignment = 32;

class CpuBufferType final : public ggml_backend_buffer_type {
 public:
  const char* name() const override { return "CPU"; }
  ggml_backend_buffer_t alloc_buffer(size_t size) override {
    void* memory = HostMemoryBuffer::allocate(size, kCpuAlignment);
    if (memory == nullptr) {
      return nullptr;
    }
    // The memory has no owner until the buffer object exists, so it is freed by hand if that
    // object cannot be created. The last argument is true for memory allocated here and false for
    // memory of the caller.
    auto* buffer = new (std::nothrow) HostMemoryBuffer(this, memory, size, true);
    if (buffer == nullptr) {
      std::free(memory);
    }
    return buffer;
  }
  size_t alignment() const override { return kCpuAlignment; }
  bool is_host() const override { return true; }
};

// Caller memory wrapped in a buffer; never allocates.
class CpuMappedBufferType final : public ggml_backend_buffer_type {
 public:
  const char* name() const override { return "CPU_Mapped"; }
  // Buffers of this type come from ggml_backend_cpu_buffer_from_ptr, which needs an existing
  // pointer, so a request by size alone gets null.
  ggml_backend_buffer_t alloc_buffer(size_t) override { return nullptr; }
  size_t alignment() const override { return kCpuAlignment; }
  bool is_host() const override { return true; }
};

// Takes the text after the colon of the first "model name" line, without leading blanks: "model
// name : Foo 3" gives "Foo 3". If the file cannot be opened or has no such line, the result is
// "CPU"; a line with nothing after the colon gives an empty string, which the CpuDevice
// constructor replaces.
std::string processor_brand() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
      }
    }
  }
  return "CPU";
}

class CpuDevice final : public ggml_backend_device {
 public:
  CpuDevice() {
    // Both buffer types are members of the device and need the pointer back to it before anyone
    // can ask for them.
    buffer_type_.device = this;
    mapped_type_.device = this;
    // The brand is only descriptive, so an exception while reading it must not stop the device
    // from being created.
    try {
      description_ = processor_brand();
    } catch (...) {
      description_.clear();
    }
    if (description_.empty()) {
      description_ = "CPU";
    }
  }

  const char* name() const override { return "CPU"; }
  const char* description() const override { return description_.c_str(); }
  void memory(size_t* free, size_t* total) const override {
    // sysconf returns -1 for a value it cannot give, in which case both results are 0. Otherwise
    // both are the physical memory, not what is free at the moment: 4194304 pages of 4096 bytes
    // give 17179869184.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    const size_t bytes = pages > 0 && page_size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page_size) : 0;
    *free = bytes;
    *total = bytes;
  }
  enum ggml_backend_dev_type type() const override { return GGML_BACKEND_DEVICE_TYPE_CPU; }
  // These flags have to agree with the methods: buffer_from_host_ptr is implemented below, so its
  // flag is true.
  ggml_backend_dev_caps caps() const override {
    ggml_backend_dev_caps caps{};
    caps.async = false;
    caps.host_buffer = false;
    caps.buffer_from_host_ptr = true;
    caps.events = false;
    caps.mmap_support = true;
    return caps;
  }
  ggml_backend_t init_backend(const char* /*params*/) override { return new_cpu_backend(this); }
  ggml_backend_buffer_type_t buffer_type() override { return &buffer_type_; }
  // The pointer must be aligned to kCpuAlignment, otherwise the assertion in the called function
  // aborts.
  ggml_backend_buffer_t buffer_from_host_ptr(void* ptr, size_t size, size_t /*max_tensor_size*/) override {
    return ggml_backend_cpu_buffer_from_ptr(ptr, size);
  }
  // Every op has a CPU kernel: the CPU is the fallback of last resort.
  bool supports_op(const ggml_tensor* /*op*/) const override { return true; }
  // Any buffer type that the host can address is accepted, including those of other devices.
  bool supports_buft(ggml_backend_buffer_type_t buft) const override { return buft->is_host(); }

  CpuBufferType buffer_type_;
  CpuMappedBufferType mapped_type_;

 private:
  std::string description_;
};

// Callers walk the list up to a null entry, so an empty list is an array holding just that entry,
// not a null pointer.
ggml_backend_buffer_type_t* no_extra_bufts(ggml_backend_dev_t) {
  static ggml_backend_buffer_type_t none[1] = {nullptr};
  return none;
}

// The array is static, so the result stays valid and is the same on every call. It ends with an
// entry whose name is null.
ggml_backend_feature* cpu_features(ggml_backend_reg_t) {
  static ggml_backend_feature features[] = {
      {"SSE3", ggml_cpu_has_sse3() ? "1" : nullptr},     {"SSSE3", ggml_cpu_has_ssse3() ? "1" : nullptr},
      {"AVX", ggml_cpu_has_avx() ? "1" : nullptr},       {"AVX2", ggml_cpu_has_avx2() ? "1" : nullptr},
      {"F16C", ggml_cpu_has_f16c() ? "1" : nullptr},     {"FMA", ggml_cpu_has_fma() ? "1" : nullptr},
      {"AVX512", ggml_cpu_has_avx512() ? "1" : nullptr}, {nullptr, nullptr},
  };
  // Only the features present are listed, so the array is compacted once.
  static bool compacted = [] {
    // out never overtakes i, so no entry is overwritten before it is read. If only SSE3 and AVX
    // are present, entries 0 and 2 move to 0 and 1.
    size_t out = 0;
    for (size_t i = 0; features[i].name != nullptr; ++i) {
      if (features[i].value != nullptr) {
        features[out++] = features[i];
      }
    }
    // Ends the shortened list; without it the leftover entries behind the last kept one would
    // still be listed.
    features[out] = {nullptr, nullptr};
    return true;
  }();
  (void)compacted;
  return features;
}

void numa_init(enum ggml_numa_strategy strategy) { ggml_numa_init(strategy); }

bool is_numa() { return ggml_is_numa(); }

class CpuRegistry final : public ggml_backend_reg {
 public:
  // Links the device back to its registry, which is what ggml_backend_dev_backend_reg returns.
  CpuRegistry() { device_.reg = this; }

  const char* name() const override { return "CPU"; }
  size_t device_count() const override { return 1; }
  ggml_backend_dev_t device(size_t index) const override {
    GGML_ASSERT(index == 0);
    // The method is const but callers need a mutable device. The cast is valid because
    // cpu_registry() creates the registry as a non-const object.
    return const_cast<CpuDevice*>(&device_);
  }
  // Looks a function up by its exact name and returns null for an unknown one. The caller must
  // cast the pointer to the right signature. Some names differ from the function behind them:
  // "ggml_backend_set_n_threads" gives ggml_backend_cpu_set_n_threads.
  void* proc_address(const char* name) const override {
    struct Entry {
      const char* name;
      void* function;
    };
    static const Entry table[] = {
        {"ggml_backend_set_n_threads", reinterpret_cast<void*>(&ggml_backend_cpu_set_n_threads)},
        {"ggml_threadpool_new", reinterpret_cast<void*>(&ggml_threadpool_new)},
        {"ggml_threadpool_free", reinterpret_cast<void*>(&ggml_threadpool_free)},
        {"ggml_backend_cpu_set_threadpool", reinterpret_cast<void*>(&ggml_backend_cpu_set_threadpool)},
        {"ggml_backend_set_abort_callback", reinterpret_cast<void*>(&ggml_backend_cpu_set_abort_callback)},
        {"ggml_backend_dev_get_extra_bufts", reinterpret_cast<void*>(&no_extra_bufts)},
        {"ggml_backend_get_features", reinterpret_cast<void*>(&cpu_features)},
        {"ggml_backend_cpu_numa_init", reinterpret_cast<void*>(&numa_init)},
        {"ggml_backend_cpu_is_numa", reinterpret_cast<void*>(&is_numa)},
        {"ggml_backend_cpu_set_use_ref", reinterpret_cast<void*>(&ggml_backend_cpu_set_use_ref)},
    };
    for (const Entry& entry : table) {
      if (std::strcmp(entry.name, name) == 0) {
        return entry.function;
      }
    }
    return nullptr;
  }

  CpuDevice device_;
};

// Creates the registry on first use; the language makes this initialisation happen once even when
// several threads arrive together.
CpuRegistry& cpu_registry() {
  // Never destroyed: back ends and buffers may outlive static destruction at exit.
  static CpuRegistry* registry = new CpuRegistry;
  return *registry;
}

}  // namespace
}  // namespace ggml_compat::backend

using ggml_compat::backend::cpu_registry;

extern "C" {

ggml_backend_reg_t ggml_backend_cpu_reg(void) { return &cpu_registry(); }

ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void) { return &cpu_registry().device_.buffer_type_; }

// The caller keeps ownership of the memory and must keep it valid while the buffer is in use. The
// mask is 31, so an address ending in 0x20 passes and one ending in 0x30 aborts. Null when the
// buffer object cannot be allocated.
ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void* ptr, size_t size) {
  GGML_ASSERT((reinterpret_cast<uintptr_t>(ptr) & (ggml_compat::backend::kCpuAlignment - 1)) == 0 &&
              "buffer pointer must be aligned to 32 bytes");
  ggml_backend_buffer_type_t type = &cpu_registry().device_.mapped_type_;
  return new (std::nothrow) ggml_compat::backend::HostMemoryBuffer(type, ptr, size, false);
}

}  // extern "C"
