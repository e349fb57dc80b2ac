// The global registry of back-end registries and devices. Registries and devices added at run
// time go before the CPU ones, so accelerators enumerate first and the CPU device last, and the
// engine's "GPU first, CPU as the fallback" order falls out of plain enumeration.
//
// Looking for GPUs creates a Vulkan instance, which loads every installed driver (a software
// device brings its whole compiler), so it waits for the first call that can answer with a GPU:
// a CPU-only user asking for the CPU or accelerator devices starts no driver.
#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/backend/log_message.h"
#include "ggml-cpu.h"
#ifdef GGML_USE_VULKAN
#include "ggml-compat/src/vulkan/vk_registry.h"
#endif

#include <strings.h>
#include <algorithm>
#include <mutex>
#include <vector>

namespace ggml_compat::backend {
namespace {

// Built-in registries that can hold no device of that type are not looked for to answer it.
bool gpu_registries_may_hold(enum ggml_backend_dev_type type) {
  return type != GGML_BACKEND_DEVICE_TYPE_CPU && type != GGML_BACKEND_DEVICE_TYPE_ACCEL;
}

class Registry {
 public:
  // The CPU registry, which stays last; the GPU ones join on the first call that needs them.
  Registry() {
    ggml_backend_reg_t cpu = ggml_backend_cpu_reg();
    regs_.push_back(cpu);
    for (size_t i = 0; i < cpu->device_count(); ++i) {
      add_device(cpu->device(i));
    }
  }

  // Once per process: the built-in GPU registries (Vulkan when built, and only when it found a
  // device) go first, ahead of anything registered at run time, as if they had been there from
  // the start.
  void find_gpus() {
    std::call_once(gpus_found_, [this] {
#ifdef GGML_USE_VULKAN
      ggml_backend_reg_t vulkan = ggml_compat::vulkan::vulkan_registry();
      std::lock_guard lock(mutex_);
      if (vulkan->device_count() > 0 && std::find(regs_.begin(), regs_.end(), vulkan) == regs_.end()) {
        regs_.insert(regs_.begin(), vulkan);
        for (size_t i = 0; i < vulkan->device_count(); ++i) {
          std::erase(devices_, vulkan->device(i));
          devices_.insert(devices_.begin() + static_cast<std::ptrdiff_t>(i), vulkan->device(i));
        }
      }
#endif
    });
  }

  void add_reg(ggml_backend_reg_t reg) {
    std::lock_guard lock(mutex_);
    if (std::find(regs_.begin(), regs_.end(), reg) != regs_.end()) {
      return;
    }
    // Before the first registry that holds a CPU device.
    auto at = std::find_if(regs_.begin(), regs_.end(), [](ggml_backend_reg_t r) {
      for (size_t i = 0; i < r->device_count(); ++i) {
        if (r->device(i)->type() == GGML_BACKEND_DEVICE_TYPE_CPU) {
          return true;
        }
      }
      return false;
    });
    regs_.insert(at, reg);
    for (size_t i = 0; i < reg->device_count(); ++i) {
      add_device(reg->device(i));
    }
  }

  void add_device_locked(ggml_backend_dev_t device) {
    std::lock_guard lock(mutex_);
    add_device(device);
  }

  void remove_reg(ggml_backend_reg_t reg) {
    std::lock_guard lock(mutex_);
    std::erase(regs_, reg);
    std::erase_if(devices_, [reg](ggml_backend_dev_t d) { return d->reg == reg; });
  }

  void remove_device(ggml_backend_dev_t device) {
    std::lock_guard lock(mutex_);
    std::erase(devices_, device);
  }

  size_t reg_count() {
    std::lock_guard lock(mutex_);
    return regs_.size();
  }

  ggml_backend_reg_t reg_at(size_t index) {
    std::lock_guard lock(mutex_);
    GGML_ASSERT(index < regs_.size());
    return regs_[index];
  }

  ggml_backend_reg_t reg_named(const char* name) {
    std::lock_guard lock(mutex_);
    for (ggml_backend_reg_t reg : regs_) {
      if (strcasecmp(reg->name(), name) == 0) {
        return reg;
      }
    }
    return nullptr;
  }

  size_t device_count() {
    std::lock_guard lock(mutex_);
    return devices_.size();
  }

  ggml_backend_dev_t device_at(size_t index) {
    std::lock_guard lock(mutex_);
    GGML_ASSERT(index < devices_.size());
    return devices_[index];
  }

  ggml_backend_dev_t device_named(const char* name) {
    std::lock_guard lock(mutex_);
    for (ggml_backend_dev_t device : devices_) {
      if (strcasecmp(device->name(), name) == 0) {
        return device;
      }
    }
    return nullptr;
  }

  size_t count_of_type(enum ggml_backend_dev_type type) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(devices_.begin(), devices_.end(), [type](ggml_backend_dev_t d) { return d->type() == type; }));
  }

  // The index-th device of that type in list order; NULL past the last.
  ggml_backend_dev_t device_of_type(enum ggml_backend_dev_type type, size_t index) {
    std::lock_guard lock(mutex_);
    for (ggml_backend_dev_t device : devices_) {
      if (device->type() == type && index-- == 0) {
        return device;
      }
    }
    return nullptr;
  }

 private:
  void add_device(ggml_backend_dev_t device) {
    if (std::find(devices_.begin(), devices_.end(), device) != devices_.end()) {
      return;
    }
    if (device->type() == GGML_BACKEND_DEVICE_TYPE_CPU) {
      devices_.push_back(device);
      return;
    }
    auto at = std::find_if(devices_.begin(), devices_.end(),
                           [](ggml_backend_dev_t d) { return d->type() == GGML_BACKEND_DEVICE_TYPE_CPU; });
    devices_.insert(at, device);
  }

  std::once_flag gpus_found_;
  std::mutex mutex_;
  std::vector<ggml_backend_reg_t> regs_;
  std::vector<ggml_backend_dev_t> devices_;
};

// Process-wide and never destroyed, so a back end freed during exit still finds it.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// The registry for a call whose answer may be a GPU device or registry.
Registry& registry_with_gpus() {
  Registry& r = registry();
  r.find_gpus();
  return r;
}

template <typename Body>
auto or_abort(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    GGML_ABORT("back-end registry: out of memory");
  }
}

}  // namespace
}  // namespace ggml_compat::backend

using ggml_compat::backend::or_abort;
using ggml_compat::backend::registry;
using ggml_compat::backend::registry_with_gpus;

extern "C" {

void ggml_backend_register(ggml_backend_reg_t reg) {
  GGML_ASSERT(reg != nullptr);
  or_abort([&] { registry().add_reg(reg); });
}

void ggml_backend_device_register(ggml_backend_dev_t device) {
  GGML_ASSERT(device != nullptr);
  or_abort([&] { registry().add_device_locked(device); });
}

void ggml_compat_backend_unregister(ggml_backend_reg_t reg) {
  or_abort([&] { registry().remove_reg(reg); });
}

void ggml_compat_backend_device_unregister(ggml_backend_dev_t device) {
  or_abort([&] { registry().remove_device(device); });
}

size_t ggml_backend_reg_count(void) {
  return or_abort([] { return registry_with_gpus().reg_count(); });
}

ggml_backend_reg_t ggml_backend_reg_get(size_t index) {
  return or_abort([&] { return registry_with_gpus().reg_at(index); });
}

ggml_backend_reg_t ggml_backend_reg_by_name(const char* name) {
  GGML_ASSERT(name != nullptr);
  return or_abort([&] { return registry_with_gpus().reg_named(name); });
}

size_t ggml_backend_dev_count(void) {
  return or_abort([] { return registry_with_gpus().device_count(); });
}

ggml_backend_dev_t ggml_backend_dev_get(size_t index) {
  return or_abort([&] { return registry_with_gpus().device_at(index); });
}

ggml_backend_dev_t ggml_backend_dev_by_name(const char* name) {
  GGML_ASSERT(name != nullptr);
  return or_abort([&] { return registry_with_gpus().device_named(name); });
}

ggml_backend_dev_t ggml_backend_dev_by_type(enum ggml_backend_dev_type type) {
  return ggml_compat_backend_dev_get_of_type(type, 0);
}

size_t ggml_compat_backend_dev_count_of_type(enum ggml_backend_dev_type type) {
  return or_abort([&] {
    return (ggml_compat::backend::gpu_registries_may_hold(type) ? registry_with_gpus() : registry())
        .count_of_type(type);
  });
}

ggml_backend_dev_t ggml_compat_backend_dev_get_of_type(enum ggml_backend_dev_type type, size_t index) {
  return or_abort([&] {
    return (ggml_compat::backend::gpu_registries_may_hold(type) ? registry_with_gpus() : registry())
        .device_of_type(type, index);
  });
}

ggml_backend_t ggml_backend_init_by_name(const char* name, const char* params) {
  ggml_backend_dev_t device = ggml_backend_dev_by_name(name);
  return device == nullptr ? nullptr : ggml_backend_dev_init(device, params);
}

ggml_backend_t ggml_backend_init_by_type(enum ggml_backend_dev_type type, const char* params) {
  ggml_backend_dev_t device = ggml_backend_dev_by_type(type);
  return device == nullptr ? nullptr : ggml_backend_dev_init(device, params);
}

ggml_backend_t ggml_backend_init_best(void) {
  ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
  if (device == nullptr) {
    device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU);
  }
  if (device == nullptr) {
    device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  }
  return device == nullptr ? nullptr : ggml_backend_dev_init(device, nullptr);
}

}  // extern "C"
