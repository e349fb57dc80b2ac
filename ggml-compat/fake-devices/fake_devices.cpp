// Fake devices: buffer types, buffers, back ends, devices and registries over host memory and
// the CPU kernels.
#include "ggml-compat/fake-devices/fake_devices.h"

#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-cpu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace ggml_fake_devices {
namespace {

// Not the CPU's, so ggml_backend_is_cpu tells a fake back end apart.
constexpr uint8_t kFakeGuid[16] = {0xfa, 0x4e, 0x0d, 0x3c, 0x11, 0x8b, 0x42, 0x6a,
                                   0x95, 0x27, 0xc0, 0x5d, 0x73, 0xe1, 0x08, 0xbf};
// Wider than the CPU's 32, so code that assumes the CPU alignment shows it.
constexpr size_t kFakeAlignment = 64;

class FakeDevice;

// Host memory whose reads and writes are tallied in the device's stats. It keeps a reference into
// the FakeDevice, so it has to be freed before the device is.
class FakeBuffer final : public ggml_compat::backend::HostMemoryBuffer {
 public:
  FakeBuffer(ggml_backend_buffer_type_t type, void* memory, size_t bytes, DeviceStats& stats)
      : HostMemoryBuffer(type, memory, bytes, true), stats_(stats) {}

  // Adds only the length written, not the offset: writing 16 bytes at offset 64 adds 16.
  void set_tensor(ggml_tensor* tensor, const void* data, size_t offset, size_t bytes) override {
    stats_.bytes_written += bytes;
    HostMemoryBuffer::set_tensor(tensor, data, offset, bytes);
  }
  void get_tensor(const ggml_tensor* tensor, void* data, size_t offset, size_t bytes) override {
    stats_.bytes_read += bytes;
    HostMemoryBuffer::get_tensor(tensor, data, offset, bytes);
  }
  // Copies between devices go through the host, where they are counted.
  bool copy_tensor(const ggml_tensor*, ggml_tensor*) override { return false; }

 private:
  DeviceStats& stats_;
};

// Belongs to one FakeDevice and refers to that device's config and stats rather than holding its
// own. Its address is the type's identity: supports_buft compares pointers.
class FakeBufferType final : public ggml_backend_buffer_type {
 public:
  FakeBufferType(const DeviceConfig& config, DeviceStats& stats) : config_(config), stats_(stats) {}

  const char* name() const override { return config_.name.c_str(); }
  ggml_backend_buffer_t alloc_buffer(size_t size) override {
    // A request of exactly max_buffer_size is accepted; one byte more gives null, which lets a
    // test provoke an allocation failure. The default limit of SIZE_MAX refuses nothing.
    if (size > config_.max_buffer_size) {
      return nullptr;
    }
    void* memory = ggml_compat::backend::HostMemoryBuffer::allocate(size, kFakeAlignment);
    if (memory == nullptr) {
      return nullptr;
    }
    // Once constructed, the buffer owns the memory. If the object itself cannot be allocated,
    // nothing owns the memory yet, so it is freed here and null is returned.
    auto* buffer = new (std::nothrow) FakeBuffer(this, memory, size, stats_);
    if (buffer == nullptr) {
      std::free(memory);
    }
    return buffer;
  }
  size_t alignment() const override { return kFakeAlignment; }
  size_t max_size() const override { return config_.max_buffer_size; }
  // With host_memory false this denies being host memory, although the bytes are, so callers that
  // ask must copy through set_tensor and get_tensor, where the bytes are counted.
  bool is_host() const override { return config_.host_memory; }

 private:
  const DeviceConfig& config_;
  DeviceStats& stats_;
};

// Wraps a CPU back end that it owns and frees. Copying is deleted because two copies would free
// the same CPU back end twice.
class FakeBackend final : public ggml_backend {
 public:
  FakeBackend(ggml_backend_dev_t device, ggml_backend_t cpu, DeviceStats& stats)
      : ggml_backend(device), cpu_(cpu), stats_(stats) {}
  ~FakeBackend() override { ggml_backend_free(cpu_); }
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  const char* name() const override { return device->name(); }
  const uint8_t* guid() const override { return kFakeGuid; }

  // Checks every node before computing any, so a refused graph leaves no partial results. A
  // refusal counts once per graph, at the first bad node. On success n counts views too: a graph
  // of 5 nodes, 2 of them views, adds 5. A failure in the CPU back end changes no counter.
  ggml_status graph_compute(ggml_cgraph* graph) override {
    const int n = ggml_graph_n_nodes(graph);
    for (int i = 0; i < n; ++i) {
      if (!can_compute(ggml_graph_node(graph, i))) {
        stats_.refused_graphs++;
        return GGML_STATUS_FAILED;
      }
    }
    const ggml_status status = ggml_backend_graph_compute(cpu_, graph);
    if (status == GGML_STATUS_SUCCESS) {
      stats_.graph_computes++;
      stats_.nodes_computed += n;
    }
    return status;
  }

  void set_n_threads(int n_threads) {
    ggml_backend_cpu_set_n_threads(cpu_, n_threads);
    stats_.n_threads = n_threads;
  }

 private:
  // Real device memory is out of reach of other devices: every tensor a node touches must be
  // in memory this device reads.
  bool readable(const ggml_tensor* t) const {
    // A tensor's own buffer comes first, then that of the tensor it views, since a view may have
    // no buffer set itself.
    ggml_backend_buffer_t buffer = t->buffer != nullptr     ? t->buffer
                                   : t->view_src != nullptr ? t->view_src->buffer
                                                            : nullptr;
    // Without a buffer, only plain host data can qualify, and only if this device reads the CPU's
    // buffer type. A device with host_memory false refuses it.
    if (buffer == nullptr) {
      return t->data != nullptr && device->supports_buft(ggml_backend_cpu_buffer_type());
    }
    return device->supports_buft(buffer->buft);
  }

  bool can_compute(const ggml_tensor* node) const {
    const bool view = node->op == GGML_OP_NONE || node->op == GGML_OP_VIEW || node->op == GGML_OP_RESHAPE ||
                      node->op == GGML_OP_PERMUTE || node->op == GGML_OP_TRANSPOSE;
    if (view) {
      return true;  // views compute nothing
    }
    if (!device->supports_op(node)) {
      std::fprintf(stderr, "%s: asked to run unsupported node %s (%s)\n", name(), node->name, ggml_op_desc(node));
      return false;
    }
    if (!readable(node)) {
      std::fprintf(stderr, "%s: node %s is not in its memory\n", name(), node->name);
      return false;
    }
    // Unused source slots are null and are skipped.
    for (const ggml_tensor* src : node->src) {
      if (src != nullptr && !readable(src)) {
        std::fprintf(stderr, "%s: node %s reads %s, which is not in its memory\n", name(), node->name, src->name);
        return false;
      }
    }
    return true;
  }

  ggml_backend_t cpu_;
  DeviceStats& stats_;
};

class FakeDevice final : public ggml_backend_device {
 public:
  // buffer_type_ binds references to config_ and stats_, so both must stay declared before it, and
  // a FakeDevice must not move once built.
  explicit FakeDevice(DeviceConfig config) : config_(std::move(config)), buffer_type_(config_, stats_) {
    buffer_type_.device = this;
  }

  const char* name() const override { return config_.name.c_str(); }
  const char* description() const override { return config_.description.c_str(); }
  // Reports the configured figures; allocations do not lower the free amount.
  void memory(size_t* free, size_t* total) const override {
    *free = config_.memory_free;
    *total = config_.memory_total;
  }
  enum ggml_backend_dev_type type() const override { return config_.type; }
  ggml_backend_dev_caps caps() const override { return ggml_backend_dev_caps{}; }
  const char* device_id() const override { return config_.device_id.empty() ? nullptr : config_.device_id.c_str(); }
  // backends_created counts only back ends actually handed out. FakeBackend takes ownership of the
  // CPU back end, so it is freed here only when the wrapper cannot be allocated.
  ggml_backend_t init_backend(const char* /*params*/) override {
    if (config_.fails_init) {
      return nullptr;
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (cpu == nullptr) {
      return nullptr;
    }
    auto* backend = new (std::nothrow) FakeBackend(this, cpu, stats_);
    if (backend == nullptr) {
      ggml_backend_free(cpu);
      return nullptr;
    }
    stats_.backends_created++;
    return backend;
  }
  ggml_backend_buffer_type_t buffer_type() override { return &buffer_type_; }
  bool supports_op(const ggml_tensor* op) const override {
    return std::find(config_.unsupported_ops.begin(), config_.unsupported_ops.end(), op->op) ==
           config_.unsupported_ops.end();
  }
  bool supports_buft(ggml_backend_buffer_type_t buft) const override {
    // Two devices with host_memory false cannot read each other's buffers, nor the CPU's.
    return buft == &buffer_type_ || (config_.host_memory && buft->is_host());
  }
  bool offload_op(const ggml_tensor* op) const override {
    // With a threshold of 32, an op of 32 rows is offloaded and one of 31 is not. The first test
    // is needed because a threshold of 0 would otherwise match every op.
    return config_.offload_min_rows > 0 && op->ne[1] >= config_.offload_min_rows;
  }

  const DeviceConfig& config() const { return config_; }
  DeviceStats stats_;

 private:
  DeviceConfig config_;
  FakeBufferType buffer_type_;
};

void set_n_threads(ggml_backend_t backend, int n_threads) {
  // The static_cast is valid only for a FakeBackend, and the GUID is what proves it; any other
  // back end aborts here.
  GGML_ASSERT(backend != nullptr && std::memcmp(backend->guid(), kFakeGuid, sizeof kFakeGuid) == 0);
  static_cast<FakeBackend*>(backend)->set_n_threads(n_threads);
}

class FakeRegistry final : public ggml_backend_reg {
 public:
  FakeRegistry(std::string name, bool answers_set_n_threads)
      : name_(std::move(name)), answers_set_n_threads_(answers_set_n_threads) {}

  const char* name() const override { return name_.c_str(); }
  size_t device_count() const override { return devices_.size(); }
  ggml_backend_dev_t device(size_t index) const override {
    GGML_ASSERT(index < devices_.size());
    return devices_[index].get();
  }
  void* proc_address(const char* name) const override {
    if (answers_set_n_threads_ && std::strcmp(name, "ggml_backend_set_n_threads") == 0) {
      return reinterpret_cast<void*>(&set_n_threads);
    }
    return nullptr;
  }

  ggml_backend_dev_t add(DeviceConfig config) {
    auto device = std::make_unique<FakeDevice>(std::move(config));
    // Sets the back pointer before the device is visible to anyone. Registering with ggml is left
    // to register_device.
    device->reg = this;
    devices_.push_back(std::move(device));
    return devices_.back().get();
  }

  // Held by pointer so that handles and references to a device stay valid when the vector grows.
  std::vector<std::unique_ptr<FakeDevice>> devices_;

 private:
  std::string name_;
  bool answers_set_n_threads_;
};

struct Fakes {
  // Held by register_device, stats and reset while they use the list; find expects its caller to
  // hold it.
  std::mutex mutex;
  std::vector<std::unique_ptr<FakeRegistry>> registries;
};

// The test-only set of fakes; emptied by reset().
Fakes& fakes() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static Fakes* instance = new Fakes;
  return *instance;
}

// Compares addresses without dereferencing the handle, so a foreign or null one simply gives null.
FakeDevice* find(ggml_backend_dev_t device) {
  for (const auto& registry : fakes().registries) {
    for (const auto& candidate : registry->devices_) {
      if (candidate.get() == device) {
        return candidate.get();
      }
    }
  }
  return nullptr;
}

}  // namespace

ggml_backend_dev_t register_device(const DeviceConfig& config) {
  std::lock_guard lock(fakes().mutex);
  for (const auto& registry : fakes().registries) {
    // Exact, case-sensitive match. A later device joins the existing registry, whose
    // answers_set_n_threads stays as the first config set it.
    if (registry->name() == config.registry_name) {
      ggml_backend_dev_t device = registry->add(config);
      ggml_backend_device_register(device);
      return device;
    }
  }
  auto registry = std::make_unique<FakeRegistry>(config.registry_name, config.answers_set_n_threads);
  // The device is added before the registry is registered, so ggml sees a registry that already
  // lists it. Only devices joining later need ggml_backend_device_register.
  ggml_backend_dev_t device = registry->add(config);
  ggml_backend_register(registry.get());
  fakes().registries.push_back(std::move(registry));
  return device;
}

// Returns a snapshot; later work does not change it.
DeviceStats stats(ggml_backend_dev_t device) {
  std::lock_guard lock(fakes().mutex);
  FakeDevice* fake = find(device);
  GGML_ASSERT(fake != nullptr && "not a fake device");
  return fake->stats_;
}

void reset() {
  std::lock_guard lock(fakes().mutex);
  for (const auto& registry : fakes().registries) {
    // Unregistering comes before clear(), which destroys the devices, so ggml is not left pointing
    // at freed objects. Handles from register_device are invalid afterwards.
    ggml_compat_backend_unregister(registry.get());
  }
  fakes().registries.clear();
}

}  // namespace ggml_fake_devices
