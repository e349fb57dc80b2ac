#include "ggml-compat/src/vulkan/vk_backend.h"

#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/backend/log_message.h"
#include "ggml-compat/src/vulkan/ops/op_table.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

#include <cstring>
#include <functional>
#include <new>

namespace ggml_compat::vulkan {
namespace {

constexpr uint8_t kVulkanGuid[16] = {0x3d, 0x91, 0xa7, 0x0e, 0x5c, 0x62, 0x48, 0xf1,
                                     0xb4, 0x1a, 0x87, 0xc9, 0x20, 0x6e, 0xd5, 0x13};

bool has_work(const ggml_tensor* node) { return !is_metadata_op(node) && ggml_nelements(node) > 0; }

// One submission takes nodes until about this many multiply-adds (a fraction of a second on a
// software device), or this many dispatches; a single larger node goes alone.
constexpr double kSubmissionWork = double{1 << 30};
constexpr int kSubmissionNodes = 256;

// Multiply-adds a node costs, roughly: the products by their reduced length, the rest by element.
double node_work(const ggml_tensor* node) {
  const double elements = static_cast<double>(ggml_nelements(node));
  switch (node->op) {
    case GGML_OP_MUL_MAT: return elements * static_cast<double>(node->src[0]->ne[0]);
    case GGML_OP_FLASH_ATTN_EXT:
      return 2.0 * static_cast<double>(ggml_nelements(node->src[0])) * static_cast<double>(node->src[1]->ne[1]);
    case GGML_OP_CONV_2D_DW: return elements * static_cast<double>(node->src[0]->ne[0] * node->src[0]->ne[1]);
    default: return elements;
  }
}

// The end (exclusive) of the submission that starts at node `first`.
int submission_end(ggml_cgraph* graph, int first) {
  const int n = ggml_graph_n_nodes(graph);
  double work = 0.0;
  int dispatches = 0;
  int i = first;
  for (; i < n; ++i) {
    const ggml_tensor* node = ggml_graph_node(graph, i);
    if (!has_work(node)) {
      continue;
    }
    const double cost = node_work(node);
    if (dispatches > 0 && (work + cost > kSubmissionWork || dispatches == kSubmissionNodes)) {
      break;
    }
    work += cost;
    ++dispatches;
  }
  return i;
}

class VulkanBackend final : public ggml_backend {
 public:
  VulkanBackend(ggml_backend_dev_t device, Context& context) : ggml_backend(device), context_(context) {}

  const char* name() const override { return device->name(); }
  const uint8_t* guid() const override { return kVulkanGuid; }

  ggml_status graph_compute(ggml_cgraph* graph) override {
    if (!context_.ready()) {
      return GGML_STATUS_FAILED;
    }
    const int n = ggml_graph_n_nodes(graph);
    uint32_t dispatches = 0;
    for (int i = 0; i < n; ++i) {
      const ggml_tensor* node = ggml_graph_node(graph, i);
      if (!has_work(node)) {
        continue;
      }
      if (!device->supports_op(node)) {
        log_message(GGML_LOG_LEVEL_ERROR, "%s: asked to run unsupported node %s (%s)\n", name(), node->name,
                    ggml_op_desc(node));
        return GGML_STATUS_FAILED;
      }
      ++dispatches;
    }
    if (dispatches == 0) {
      return GGML_STATUS_SUCCESS;
    }
    const DeviceApi& api = context_.api();
    const VkDescriptorPoolSize sizes{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, dispatches * kBindingCount};
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = dispatches;
    info.poolSizeCount = 1;
    info.pPoolSizes = &sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (api.vkCreateDescriptorPool(context_.device(), &info, nullptr, &pool) != VK_SUCCESS) {
      log_message(GGML_LOG_LEVEL_ERROR, "%s: cannot create a descriptor pool\n", name());
      return GGML_STATUS_ALLOC_FAILED;
    }
    // Several submissions, each waited for in turn, so that no single wait covers the whole
    // graph: a long graph on a slow device is then never one long silence. The abort callback is
    // asked before each submission and while each wait goes on; once it says stop, no more work
    // goes to the device, but the submission in flight is waited for, since it still uses the
    // pool and the tensors' memory.
    bool done = true;
    bool stop = false;
    const std::function<void()> ask = [this, &stop] {
      if (!stop && abort_callback_ != nullptr && abort_callback_(abort_callback_data_)) {
        stop = true;
      }
    };
    int first = 0;
    while (first < n && done) {
      ask();
      if (stop) {
        break;
      }
      const int end = submission_end(graph, first);
      done = context_.run(
          [&](VkCommandBuffer commands) {
            Recorder recorder(context_, commands, pool);
            for (int i = first; i < end; ++i) {
              const ggml_tensor* node = ggml_graph_node(graph, i);
              if (has_work(node) && !record_op(recorder, node)) {
                log_message(GGML_LOG_LEVEL_ERROR, "%s: cannot record node %s (%s)\n", name(), node->name,
                            ggml_op_desc(node));
                return false;
              }
            }
            return true;
          },
          true, ask);
      first = end;
    }
    api.vkDestroyDescriptorPool(context_.device(), pool, nullptr);
    if (!done) {
      return GGML_STATUS_FAILED;
    }
    // Aborted even when the stop came during the last wait, as on the CPU: a caller whose
    // callback says stop only once must still learn that it did.
    return stop ? GGML_STATUS_ABORTED : GGML_STATUS_SUCCESS;
  }

  void set_abort_callback(ggml_abort_callback callback, void* data) {
    abort_callback_ = callback;
    abort_callback_data_ = data;
  }

 private:
  Context& context_;
  ggml_abort_callback abort_callback_ = nullptr;
  void* abort_callback_data_ = nullptr;
};

}  // namespace

ggml_backend_t new_backend(ggml_backend_dev_t device, Context& context) {
  return new (std::nothrow) VulkanBackend(device, context);
}

void set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void* data) {
  GGML_ASSERT(backend != nullptr && std::memcmp(backend->guid(), kVulkanGuid, sizeof kVulkanGuid) == 0 &&
              "not a Vulkan back end");
  static_cast<VulkanBackend*>(backend)->set_abort_callback(callback, data);
}

}  // namespace ggml_compat::vulkan
