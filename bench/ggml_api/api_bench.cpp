// The runtime's slow spots timed through the public C API alone (ggml.h, ggml-cpu.h, ggml-alloc.h
// and ggml-backend.h, nothing internal), so this one source builds against any library with that
// API and the printed tables compare side by side: mat-vec products of a decoder step (F32, F16,
// Q8_0, Q4_K weights), the vocabulary-sized mat-vec, a large F32 product, many-query flash
// attention with F16 K/V and a small decoder-like graph of many single-row nodes.
//
// Usage: ggml_api_bench [--threads 1,4] [--filter text] [--min-time seconds]
// Each row is one graph computed repeatedly: on the CPU on a thread pool made once per thread
// count, then on every GPU device the back-end registry lists (its rows name the device where the
// CPU rows give the thread count).
// The table gives the median and the fastest time per compute.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Options {
  std::vector<int> threads{1, 4};
  std::string filter;
  double min_seconds = 0.5;
};

std::vector<int> parse_counts(const char* text) {
  std::vector<int> counts;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p || v < 1) {
      break;
    }
    counts.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return counts;
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      return false;
    }
    if (arg == "--threads") {
      o.threads = parse_counts(argv[++i]);
      if (o.threads.empty()) {
        return false;
      }
    } else if (arg == "--filter") {
      o.filter = argv[++i];
    } else if (arg == "--min-time") {
      o.min_seconds = std::atof(argv[++i]);
    } else {
      return false;
    }
  }
  return true;
}

// The bytes of `t` filled with values in [-1, 1] in its own type.
std::vector<uint8_t> random_bytes(const ggml_tensor* t, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const int64_t n = ggml_nelements(t);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) {
    x = dist(rng);
  }
  std::vector<uint8_t> bytes(ggml_nbytes(t));
  if (t->type == GGML_TYPE_F32) {
    std::memcpy(bytes.data(), v.data(), bytes.size());
  } else if (t->type == GGML_TYPE_F16) {
    ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), n);
  } else {
    ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
  }
  return bytes;
}

// A graph to time, with the context that holds its tensors (metadata only) and the inputs to
// fill once the tensors have memory.
struct Case {
  std::string name;
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  std::vector<std::pair<ggml_tensor*, uint32_t>> inputs;  // tensor, seed

  ggml_tensor* input(ggml_tensor* t, uint32_t seed) {
    inputs.emplace_back(t, seed);
    return t;
  }
};

ggml_context* new_context() {
  ggml_init_params params{ggml_graph_overhead() + 512 * ggml_tensor_overhead(), nullptr, true};
  return ggml_init(params);
}

// Gives every tensor of the case memory of `buft` and fills the inputs; NULL when it cannot.
ggml_backend_buffer_t place(const Case& c, ggml_backend_buffer_type_t buft) {
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, buft);
  if (buffer == nullptr) {
    return nullptr;
  }
  for (const auto& [tensor, seed] : c.inputs) {
    const std::vector<uint8_t> bytes = random_bytes(tensor, seed);
    ggml_backend_tensor_set(tensor, bytes.data(), 0, bytes.size());
  }
  return buffer;
}

// out = a (m rows of k) times b (n rows of k)
Case mul_mat_case(const char* shape, ggml_type type, int64_t k, int64_t m, int64_t n) {
  Case c;
  c.name = std::string("mul_mat ") + ggml_type_name(type) + " " + shape;
  c.ctx = new_context();
  ggml_tensor* a = c.input(ggml_new_tensor_2d(c.ctx, type, k, m), 1);
  ggml_tensor* b = c.input(ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, k, n), 2);
  c.graph = ggml_new_graph(c.ctx);
  ggml_build_forward_expand(c.graph, ggml_mul_mat(c.ctx, a, b));
  return c;
}

Case flash_attn_case() {
  const int64_t d = 64, n_q = 1500, n_kv = 1500, heads = 8;
  Case c;
  c.name = "flash_attn_ext q1500 kv1500 h8 d64 f16";
  c.ctx = new_context();
  ggml_tensor* q = c.input(ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, d, n_q, heads), 3);
  ggml_tensor* k = c.input(ggml_new_tensor_3d(c.ctx, GGML_TYPE_F16, d, n_kv, heads), 4);
  ggml_tensor* v = c.input(ggml_new_tensor_3d(c.ctx, GGML_TYPE_F16, d, n_kv, heads), 5);
  c.graph = ggml_new_graph(c.ctx);
  ggml_build_forward_expand(c.graph, ggml_flash_attn_ext(c.ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f));
  return c;
}

// One decoded token through a few small layers: every node works on a single row, so the cost is
// mostly the runtime's per-node overhead and synchronisation.
Case decoder_graph_case() {
  const int64_t width = 512, layers = 4;
  Case c;
  c.name = "decoder graph 4 layers x 512, single row";
  c.ctx = new_context();
  ggml_tensor* x = c.input(ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, width), 6);
  uint32_t seed = 10;
  for (int64_t l = 0; l < layers; ++l) {
    ggml_tensor* gain = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, width);
    ggml_tensor* bias = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, width);
    ggml_tensor* w_attn = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, width, width);
    ggml_tensor* w_up = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, width, 4 * width);
    ggml_tensor* w_down = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, 4 * width, width);
    for (ggml_tensor* t : {gain, bias, w_attn, w_up, w_down}) {
      c.input(t, seed++);
    }
    ggml_tensor* h = ggml_add(c.ctx, ggml_mul(c.ctx, ggml_norm(c.ctx, x, 1e-5f), gain), bias);
    h = ggml_soft_max_ext(c.ctx, ggml_mul_mat(c.ctx, w_attn, h), nullptr, 0.125f, 0.0f);
    x = ggml_add(c.ctx, x, ggml_mul(c.ctx, h, gain));
    h = ggml_add(c.ctx, ggml_mul(c.ctx, ggml_norm(c.ctx, x, 1e-5f), gain), bias);
    h = ggml_mul_mat(c.ctx, w_down, ggml_gelu(c.ctx, ggml_mul_mat(c.ctx, w_up, h)));
    x = ggml_add(c.ctx, x, ggml_add(c.ctx, h, bias));
  }
  c.graph = ggml_new_graph(c.ctx);
  ggml_build_forward_expand(c.graph, x);
  return c;
}

// Each case is named up front and built only when it runs, so a filtered run sets up only its own.
struct CaseMaker {
  std::string name;
  Case (*make)();
};

template <ggml_type Type>
Case decoder_mat_vec() {
  return mul_mat_case("1x1024.1024x4096", Type, 1024, 4096, 1);
}

template <ggml_type Type>
Case vocabulary_mat_vec() {
  return mul_mat_case("1x512.512x51865", Type, 512, 51865, 1);
}

Case large_product() { return mul_mat_case("1500x512.512x2048", GGML_TYPE_F32, 512, 2048, 1500); }

std::vector<CaseMaker> all_cases() {
  return {
      {"mul_mat f32 1x1024.1024x4096", decoder_mat_vec<GGML_TYPE_F32>},
      {"mul_mat f16 1x1024.1024x4096", decoder_mat_vec<GGML_TYPE_F16>},
      {"mul_mat q8_0 1x1024.1024x4096", decoder_mat_vec<GGML_TYPE_Q8_0>},
      {"mul_mat q4_K 1x1024.1024x4096", decoder_mat_vec<GGML_TYPE_Q4_K>},
      {"mul_mat f32 1x512.512x51865", vocabulary_mat_vec<GGML_TYPE_F32>},
      {"mul_mat f16 1x512.512x51865", vocabulary_mat_vec<GGML_TYPE_F16>},
      {"mul_mat q8_0 1x512.512x51865", vocabulary_mat_vec<GGML_TYPE_Q8_0>},
      {"mul_mat q4_K 1x512.512x51865", vocabulary_mat_vec<GGML_TYPE_Q4_K>},
      {"mul_mat f32 1500x512.512x2048", large_product},
      {"flash_attn_ext q1500 kv1500 h8 d64 f16", flash_attn_case},
      {"decoder graph 4 layers x 512, single row", decoder_graph_case},
  };
}

using Clock = std::chrono::steady_clock;

struct Timing {
  double median_us = 0;
  double min_us = 0;
  int runs = 0;
  bool ok = true;
};

// Times `compute` (true on success) after one warm-up run: caches, pages, pipelines.
template <typename Compute>
Timing time_runs(Compute&& compute, double min_seconds) {
  Timing t;
  if (!compute()) {
    t.ok = false;
    return t;
  }
  std::vector<double> samples;
  const Clock::time_point start = Clock::now();
  while (samples.size() < 5 ||
         (std::chrono::duration<double>(Clock::now() - start).count() < min_seconds && samples.size() < 100000)) {
    const Clock::time_point t0 = Clock::now();
    compute();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  t.median_us = samples[samples.size() / 2];
  t.min_us = samples.front();
  t.runs = static_cast<int>(samples.size());
  return t;
}

Timing time_on_cpu(const Case& c, int n_threads, ggml_threadpool* pool, double min_seconds) {
  ggml_cplan plan = ggml_graph_plan(c.graph, n_threads, pool);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.empty() ? nullptr : work.data();
  return time_runs([&] { return ggml_graph_compute(c.graph, &plan) == GGML_STATUS_SUCCESS; }, min_seconds);
}

void print_row(const std::string& name, const std::string& where, const Timing& t) {
  if (!t.ok) {
    std::printf("%-44s %7s %12s\n", name.c_str(), where.c_str(), "failed");
  } else {
    std::printf("%-44s %7s %12.1f %12.1f %7d\n", name.c_str(), where.c_str(), t.median_us, t.min_us, t.runs);
  }
  std::fflush(stdout);
}

// The GPU and integrated-GPU devices of the registry, in list order.
std::vector<ggml_backend_dev_t> gpu_devices() {
  std::vector<ggml_backend_dev_t> devices;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(device);
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
      devices.push_back(device);
    }
  }
  return devices;
}

// The case's rows on one device: its graph in the device's memory, computed by its back end.
// A graph with a node the device does not take is reported, not split with the CPU, so the
// figure is the device's alone.
void run_on_device(const Case& c, ggml_backend_dev_t device, double min_seconds) {
  const std::string where = ggml_backend_dev_name(device);
  ggml_backend_t backend = ggml_backend_dev_init(device, nullptr);
  if (backend == nullptr) {
    std::printf("%-44s %7s %12s\n", c.name.c_str(), where.c_str(), "no start");
    return;
  }
  bool supported = true;
  for (int i = 0; i < ggml_graph_n_nodes(c.graph); ++i) {
    supported = supported && ggml_backend_supports_op(backend, ggml_graph_node(c.graph, i));
  }
  ggml_backend_buffer_t buffer = supported ? place(c, ggml_backend_dev_buffer_type(device)) : nullptr;
  if (!supported || buffer == nullptr) {
    std::printf("%-44s %7s %12s\n", c.name.c_str(), where.c_str(), supported ? "no memory" : "unsupported");
  } else {
    print_row(
        c.name, where,
        time_runs([&] { return ggml_backend_graph_compute(backend, c.graph) == GGML_STATUS_SUCCESS; }, min_seconds));
  }
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(backend);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--threads 1,4] [--filter text] [--min-time seconds]\n", argv[0]);
    return 2;
  }
  // A case holds memory of one device at a time, so every device gets its own copy.
  std::vector<CaseMaker> makers;
  for (const CaseMaker& maker : all_cases()) {
    if (options.filter.empty() || maker.name.find(options.filter) != std::string::npos) {
      makers.push_back(maker);
    }
  }
  const std::vector<ggml_backend_dev_t> devices = gpu_devices();
  for (ggml_backend_dev_t device : devices) {
    std::printf("device %s: %s\n", ggml_backend_dev_name(device), ggml_backend_dev_description(device));
  }
  const char* software = std::getenv("TOLVANE_TEST_VULKAN_SOFTWARE_DEVICE");
  if (!devices.empty() && software != nullptr && std::strcmp(software, "1") == 0) {
    std::printf(
        "note: TOLVANE_TEST_VULKAN_SOFTWARE_DEVICE=1 lists Mesa's software Vulkan device, which runs its shaders\n"
        "      on this processor: its rows show that the Vulkan path works, not how fast a GPU computes.\n");
  }
  std::printf("%-44s %7s %12s %12s %7s\n", "shape", "threads", "median_us", "min_us", "runs");

  std::vector<Case> cases;
  std::vector<ggml_backend_buffer_t> buffers;
  for (const CaseMaker& maker : makers) {
    cases.push_back(maker.make());
    buffers.push_back(place(cases.back(), ggml_backend_cpu_buffer_type()));
  }
  for (int n_threads : options.threads) {
    ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
    ggml_threadpool* pool = ggml_threadpool_new(&params);
    for (size_t i = 0; i < cases.size(); ++i) {
      if (buffers[i] == nullptr) {
        std::printf("%-44s %7d %12s\n", cases[i].name.c_str(), n_threads, "no memory");
        continue;
      }
      print_row(cases[i].name, std::to_string(n_threads), time_on_cpu(cases[i], n_threads, pool, options.min_seconds));
    }
    ggml_threadpool_free(pool);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    ggml_backend_buffer_free(buffers[i]);
    ggml_free(cases[i].ctx);
  }

  for (ggml_backend_dev_t device : devices) {
    for (const CaseMaker& maker : makers) {
      Case c = maker.make();
      run_on_device(c, device, options.min_seconds);
      ggml_free(c.ctx);
    }
  }
  return 0;
}
