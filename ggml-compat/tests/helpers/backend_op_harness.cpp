/*
 * Runs one operation graph on the CPU and on a backend under test and returns both results for
 * comparison. A builder callback is called once per side and requests its inputs from an OpInputs,
 * which fills them on the CPU side and only shapes them on the device side. OpInputs records the
 * tensor that owns each input's memory, in request order, and the harness copies input bytes
 * across by that index. Builders must therefore request the same inputs in the same order on every
 * call.
 */
#include "ggml-compat/tests/helpers/backend_op_harness.h"

#include "ggml-alloc.h"
#include "ggml-cpu.h"

#include "ggml-compat/tests/helpers/owned_handles.h"

#include <random>
#include <stdexcept>

namespace ggml_test {

// Permuted and transposed inputs are views, so the tensor owning the memory is recorded instead;
// that is the one whose bytes get copied. The length of this list also feeds the next input's
// seed.
ggml_tensor* OpInputs::remember(ggml_tensor* t) {
  bases_.push_back(t->view_src != nullptr ? t->view_src : t);
  return t;
}

ggml_tensor* OpInputs::uniform(ggml_type type, const int64_t (&ne)[4], Layout layout, float lo, float hi) {
  // Gives each input its own values: the first uses seed_, the second seed_ + 7919, and so on,
  // repeatable for a given seed.
  const uint32_t seed = seed_ + static_cast<uint32_t>(bases_.size()) * 7919u;
  if (ggml_is_quantized(type)) {
    if (layout != Layout::Contiguous) {
      throw std::invalid_argument("quantised inputs are contiguous");
    }
    ggml_tensor* t = ggml_new_tensor_4d(ctx_, type, ne[0], ne[1], ne[2], ne[3]);
    // Without fill_ the context has no tensor memory, so data must not be touched.
    if (fill_) {
      std::mt19937 rng(seed);
      std::uniform_real_distribution<float> dist(lo, hi);
      std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
      for (float& v : values) {
        v = dist(rng);
      }
      ggml_quantize_chunk(type, values.data(), t->data, 0, ggml_nrows(t), ne[0], nullptr);
    }
    return remember(t);
  }
  ggml_tensor* t = nullptr;
  switch (layout) {
    case Layout::Contiguous: t = ggml_new_tensor_4d(ctx_, type, ne[0], ne[1], ne[2], ne[3]); break;
    case Layout::Permuted:
      // The base is made with dimensions 1 and 2 swapped and the permute swaps them back, so the
      // caller gets the requested ne with out-of-order strides. For F32 {4, 3, 2, 1} the base is
      // {4, 2, 3, 1}, and the result has nb[1] = 32 and nb[2] = 16.
      t = ggml_permute(ctx_, ggml_new_tensor_4d(ctx_, type, ne[0], ne[2], ne[1], ne[3]), 0, 2, 1, 3);
      break;
    case Layout::Transposed:
      // The same idea with dimensions 0 and 1: neighbours in a row are no longer adjacent in
      // memory.
      t = ggml_transpose(ctx_, ggml_new_tensor_4d(ctx_, type, ne[1], ne[0], ne[2], ne[3]));
      break;
  }
  if (fill_) {
    fill_uniform(t, seed, lo, hi);
  }
  return remember(t);
}

ggml_tensor* OpInputs::values(ggml_type type, const int64_t (&ne)[4], const std::vector<float>& values) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx_, type, ne[0], ne[1], ne[2], ne[3]);
  if (fill_ && type == GGML_TYPE_I64) {
    auto* out = static_cast<int64_t*>(t->data);
    // Stops at the shorter of the list and the tensor; elements beyond the list keep what they
    // held. Fractions are cut toward zero.
    for (size_t i = 0; i < values.size() && i < static_cast<size_t>(ggml_nelements(t)); ++i) {
      out[i] = static_cast<int64_t>(values[i]);
    }
  } else if (fill_) {
    fill_values(t, values);
  }
  return remember(t);
}

namespace {

std::string describe(ggml_cgraph* graph) {
  std::string text;
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    text += (i > 0 ? " " : "") + std::string(ggml_op_desc(ggml_graph_node(graph, i)));
  }
  return text;
}

}  // namespace

OpRun run_against_cpu(ggml_backend_t backend, const OpBuilder& build, uint32_t seed, const OpBuilder& reference) {
  OpRun run;
  ContextPtr host = make_context(256u << 20);
  OpInputs host_inputs(host.get(), true, seed);
  // A reference builder may compute the result with other ops, but its inputs must match those of
  // build in order and byte size.
  ggml_tensor* host_out = reference ? reference(host.get(), host_inputs) : build(host.get(), host_inputs);
  ggml_cgraph* host_graph = ggml_new_graph(host.get());
  ggml_build_forward_expand(host_graph, host_out);
  // The device gets the inputs before the CPU computes, in case a node writes into one.
  std::vector<std::vector<uint8_t>> input_bytes;
  for (ggml_tensor* base : host_inputs.bases()) {
    input_bytes.push_back(raw_bytes(base));
  }
  // Without a CPU result there is nothing to compare with, so this throws instead of being
  // reported in run.status.
  if (ggml_graph_compute_with_ctx(host.get(), host_graph, 2) != GGML_STATUS_SUCCESS) {
    throw std::runtime_error("the CPU kernels refused the graph");
  }
  run.expected = read_all(host_out);

  // Holds metadata only, with room for up to 256 tensors and one default-sized graph; the data is
  // allocated on the backend further down.
  GgmlPtr device_ctx(ggml_init(ggml_init_params{256 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
  OpInputs device_inputs(device_ctx.get(), false, seed);
  ggml_tensor* out = build(device_ctx.get(), device_inputs);
  ggml_cgraph* graph = ggml_new_graph(device_ctx.get());
  ggml_build_forward_expand(graph, out);
  run.nodes = describe(graph);
  run.supported = true;
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    // One refused node makes the whole graph unsupported. The caller then gets nodes and expected,
    // but no actual.
    run.supported = run.supported && ggml_backend_supports_op(backend, ggml_graph_node(graph, i));
  }
  if (!run.supported) {
    return run;
  }
  BufferPtr buffer(ggml_backend_alloc_ctx_tensors(device_ctx.get(), backend));
  if (!buffer) {
    run.status = GGML_STATUS_ALLOC_FAILED;
    return run;
  }
  for (size_t i = 0; i < device_inputs.bases().size(); ++i) {
    ggml_backend_tensor_set(device_inputs.bases()[i], input_bytes[i].data(), 0, input_bytes[i].size());
  }
  run.status = ggml_backend_graph_compute(backend, graph);
  if (run.status == GGML_STATUS_SUCCESS) {
    std::vector<uint8_t> bytes(ggml_nbytes(out));
    ggml_backend_tensor_get(out, bytes.data(), 0, bytes.size());
    // A shallow copy keeps the type, shape and strides while data points at the downloaded bytes,
    // so read_all can walk the result in host memory. bytes has to outlive that call.
    ggml_tensor view = *out;
    view.data = bytes.data();
    run.actual = read_all(&view);
  }
  return run;
}

}  // namespace ggml_test
