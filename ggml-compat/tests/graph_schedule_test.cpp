// How graph computes spread nodes over threads: nodes that touch memory another node writes
// (through sources, views, in-place writes or memory the allocator hands on) are never computed
// side by side, results are the same bytes at every thread count, independent small nodes do run
// side by side, and graphs of many tiny nodes finish with more threads than cores.
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-compat/src/cpu/schedule_hooks.h"
#include "ggml-compat/tests/helpers/tensor_helpers.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using ggml_test::ContextPtr;
using ggml_test::fill_uniform;
using ggml_test::make_context;
using ggml_test::raw_bytes;

// Bytes a tensor covers; empty for tensors without memory.
struct PhaseSpan {
  uintptr_t lo = 0;
  uintptr_t hi = 0;
};

PhaseSpan phase_span_of(const ggml_tensor* t) {
  if (t == nullptr || t->data == nullptr) {
    return {};
  }
  const auto lo = reinterpret_cast<uintptr_t>(t->data);
  return {lo, lo + ggml_nbytes(t)};
}

bool phase_spans_overlap(const PhaseSpan& a, const PhaseSpan& b) { return a.lo < b.hi && b.lo < a.hi; }

bool phase_nodes_conflict(const ggml_tensor* a, const ggml_tensor* b) {
  const PhaseSpan wa = phase_span_of(a);
  const PhaseSpan wb = phase_span_of(b);
  if (phase_spans_overlap(wa, wb)) {
    return true;
  }
  for (const ggml_tensor* src : a->src) {
    if (src != nullptr && phase_spans_overlap(phase_span_of(src), wb)) {
      return true;
    }
  }
  for (const ggml_tensor* src : b->src) {
    if (src != nullptr && phase_spans_overlap(phase_span_of(src), wa)) {
      return true;
    }
  }
  return false;
}

bool phase_node_computes(const ggml_tensor* t) {
  switch (t->op) {
    case GGML_OP_NONE:
    case GGML_OP_VIEW:
    case GGML_OP_RESHAPE:
    case GGML_OP_PERMUTE:
    case GGML_OP_TRANSPOSE: return false;
    default: return true;
  }
}

// A graph with inputs that can be refilled (in-place nodes overwrite some of them) and outputs.
struct PhaseGraph {
  ContextPtr ctx;
  ggml_cgraph* graph = nullptr;
  std::vector<ggml_tensor*> inputs;
  std::vector<ggml_tensor*> outputs;
  ggml_gallocr_t allocr = nullptr;

  PhaseGraph() = default;
  PhaseGraph(const PhaseGraph&) = delete;
  PhaseGraph& operator=(const PhaseGraph&) = delete;
  ~PhaseGraph() { ggml_gallocr_free(allocr); }

  ggml_tensor* input(int64_t n0, int64_t n1 = 1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, n0, n1);
    inputs.push_back(t);
    return t;
  }

  void expand(ggml_tensor* out) {
    outputs.push_back(out);
    ggml_build_forward_expand(graph, out);
  }

  void refill() {
    for (size_t i = 0; i < inputs.size(); ++i) {
      fill_uniform(inputs[i], 900 + static_cast<uint32_t>(i));
    }
  }

  std::vector<std::vector<uint8_t>> run(int n_threads, ggml_threadpool* pool = nullptr) {
    refill();
    ggml_cplan plan = ggml_graph_plan(graph, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    EXPECT_EQ(ggml_graph_compute(graph, &plan), GGML_STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> bytes;
    for (const ggml_tensor* out : outputs) {
      bytes.push_back(raw_bytes(out));
    }
    return bytes;
  }
};

// Input T is read by a chain while a later node adds in place into a view of T's first third,
// and a last node reads T again: by its sources the in-place node looks independent of the
// chain, but it overwrites what the chain's first node reads.
void phase_build_in_place_view(PhaseGraph& g) {
  g.ctx = make_context(8u << 20);
  ggml_context* c = g.ctx.get();
  g.graph = ggml_new_graph(c);
  ggml_tensor* t = g.input(3000);
  ggml_tensor* bias = g.input(1000);
  ggml_tensor* a1 = ggml_scale(c, t, 2.0f);
  g.expand(a1);
  g.expand(ggml_add_inplace(c, ggml_view_1d(c, t, 1000, 0), bias));
  ggml_tensor* a2 = ggml_sqr(c, a1);
  g.expand(ggml_add(c, a2, t));
}

// Two overlapping views of one node's result: one is scaled in place while the other is read.
void phase_build_overlapping_views(PhaseGraph& g) {
  g.ctx = make_context(8u << 20);
  ggml_context* c = g.ctx.get();
  g.graph = ggml_new_graph(c);
  ggml_tensor* x = g.input(64, 48);
  ggml_tensor* base = ggml_silu(c, x);
  g.expand(base);
  ggml_tensor* rows_0_20 = ggml_view_2d(c, base, 64, 20, base->nb[1], 0);
  ggml_tensor* rows_10_30 = ggml_view_2d(c, base, 64, 20, base->nb[1], 10 * base->nb[1]);
  ggml_tensor* rows_30_48 = ggml_view_2d(c, base, 64, 18, base->nb[1], 30 * base->nb[1]);
  g.expand(ggml_sqr(c, rows_0_20));
  g.expand(ggml_scale_inplace(c, rows_10_30, 3.0f));
  g.expand(ggml_sqr(c, rows_30_48));
  g.expand(ggml_sum_rows(c, base));
}

// Chains whose intermediate results the graph allocator packs into shared memory, so a later
// node writes where an earlier, unrelated one read; wide products between them.
void phase_build_allocated_chains(PhaseGraph& g) {
  g.ctx = make_context(4u << 20, true);
  ggml_context* c = g.ctx.get();
  g.graph = ggml_new_graph(c);
  ggml_tensor* w = g.input(256, 256);
  std::vector<ggml_tensor*> chains;
  for (int k = 0; k < 4; ++k) {
    ggml_tensor* h = g.input(256, 3);
    for (int step = 0; step < 4; ++step) {
      h = step % 2 == 0 ? ggml_silu(c, h) : ggml_scale(c, h, 0.5f + static_cast<float>(k));
    }
    chains.push_back(h);
  }
  ggml_tensor* sum = chains[0];
  for (int k = 1; k < 4; ++k) {
    sum = ggml_add(c, ggml_mul_mat(c, w, sum), chains[static_cast<size_t>(k)]);
    sum = ggml_norm(c, sum, 1e-5f);
  }
  for (ggml_tensor* in : g.inputs) {
    ggml_set_input(in);
  }
  ggml_set_output(sum);
  g.expand(sum);
  g.allocr = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  ASSERT_TRUE(ggml_gallocr_alloc_graph(g.allocr, g.graph));
}

struct PhaseCase {
  const char* name;
  std::function<void(PhaseGraph&)> build;
};

const PhaseCase kPhaseCases[] = {
    {"in-place write into a view of an input", phase_build_in_place_view},
    {"overlapping views, one written in place", phase_build_overlapping_views},
    {"allocator-shared memory between chains", phase_build_allocated_chains},
};

TEST(GraphSchedule, NodesTouchingWrittenMemoryNeverRunSideBySide) {
  for (const PhaseCase& tc : kPhaseCases) {
    SCOPED_TRACE(tc.name);
    PhaseGraph g;
    tc.build(g);
    ASSERT_NE(g.graph, nullptr);
    const int n = ggml_graph_n_nodes(g.graph);
    for (int threads = 2; threads <= 8; ++threads) {
      std::vector<int> phase(static_cast<size_t>(n)), thread(static_cast<size_t>(n));
      ggml_compat_graph_schedule(g.graph, threads, phase.data(), thread.data());
      for (int i = 0; i < n; ++i) {
        ggml_tensor* a = ggml_graph_node(g.graph, i);
        ASSERT_EQ(phase[static_cast<size_t>(i)] >= 0, phase_node_computes(a)) << a->name;
        for (int j = i + 1; j < n; ++j) {
          ggml_tensor* b = ggml_graph_node(g.graph, j);
          if (!phase_node_computes(a) || !phase_node_computes(b) || !phase_nodes_conflict(a, b)) {
            continue;
          }
          const int pa = phase[static_cast<size_t>(i)], pb = phase[static_cast<size_t>(j)];
          const int ta = thread[static_cast<size_t>(i)], tb = thread[static_cast<size_t>(j)];
          EXPECT_TRUE(pa < pb || (pa == pb && ta == tb && ta >= 0))
              << threads << " threads: node " << i << " (" << ggml_op_desc(a) << ") in phase " << pa << " on " << ta
              << ", node " << j << " (" << ggml_op_desc(b) << ") in phase " << pb << " on " << tb;
        }
      }
    }
  }
}

TEST(GraphSchedule, ResultsAreTheSameBytesAtEveryThreadCount) {
  ggml_threadpool_params params = ggml_threadpool_params_default(8);
  ggml_threadpool* own = ggml_threadpool_new(&params);
  ASSERT_NE(own, nullptr);
  for (const PhaseCase& tc : kPhaseCases) {
    SCOPED_TRACE(tc.name);
    PhaseGraph g;
    tc.build(g);
    ASSERT_NE(g.graph, nullptr);
    const std::vector<std::vector<uint8_t>> single = g.run(1);
    for (int threads = 2; threads <= 8; ++threads) {
      EXPECT_EQ(g.run(threads), single) << threads << " threads, shared pool";
      EXPECT_EQ(g.run(threads, own), single) << threads << " threads, own pool";
    }
  }
  ggml_threadpool_free(own);
}

TEST(GraphSchedule, IndependentSmallChainsRunSideBySideInOnePhase) {
  PhaseGraph g;
  g.ctx = make_context(8u << 20);
  ggml_context* c = g.ctx.get();
  g.graph = ggml_new_graph(c);
  for (int k = 0; k < 4; ++k) {
    ggml_tensor* h = g.input(3000);
    h = ggml_sqr(c, ggml_silu(c, ggml_scale(c, h, 1.5f)));
    g.expand(h);
  }
  const int n = ggml_graph_n_nodes(g.graph);
  std::vector<int> phase(static_cast<size_t>(n)), thread(static_cast<size_t>(n));
  ASSERT_EQ(ggml_compat_graph_schedule(g.graph, 4, phase.data(), thread.data()), 1);
  const std::set<int> used(thread.begin(), thread.end());
  EXPECT_EQ(used, (std::set<int>{0, 1, 2, 3}));
  // each chain stays on one thread
  for (int i = 0; i < n; ++i) {
    const ggml_tensor* node = ggml_graph_node(g.graph, i);
    for (const ggml_tensor* src : node->src) {
      for (int j = 0; j < i; ++j) {
        if (src == ggml_graph_node(g.graph, j)) {
          EXPECT_EQ(thread[static_cast<size_t>(i)], thread[static_cast<size_t>(j)]) << i << " reads " << j;
        }
      }
    }
  }
  ASSERT_EQ(ggml_compat_graph_schedule(g.graph, 1, phase.data(), thread.data()), 1);
  EXPECT_EQ(std::set<int>(thread.begin(), thread.end()), std::set<int>{0});

  const std::vector<std::vector<uint8_t>> single = g.run(1);
  EXPECT_EQ(g.run(4), single);
}

TEST(GraphSchedule, ManyTinyNodesFinishWithMoreThreadsThanCores) {
  PhaseGraph g;
  g.ctx = make_context(32u << 20);
  ggml_context* c = g.ctx.get();
  g.graph = ggml_new_graph_custom(c, 8192, false);
  ggml_tensor* w = g.input(512, 512);
  ggml_tensor* h = g.input(512);
  ggml_tensor* side = g.input(16);
  for (int i = 0; i < 1500; ++i) {
    // a chain of tiny nodes, a tiny side chain it does not depend on, and now and then a
    // product worth every thread
    h = i % 50 == 49 ? ggml_norm(c, ggml_mul_mat(c, w, h), 1e-5f) : ggml_scale(c, ggml_add(c, h, h), 0.5f);
    side = ggml_scale(c, side, 1.0f + 1.0f / static_cast<float>(i + 1));
  }
  g.expand(h);
  g.expand(side);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int threads = static_cast<int>(std::min(2u * cores + 1u, 64u));
  const std::vector<std::vector<uint8_t>> single = g.run(1);
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  ggml_threadpool* own = ggml_threadpool_new(&params);
  ASSERT_NE(own, nullptr);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(g.run(threads), single) << "round " << round << ", shared pool";
    EXPECT_EQ(g.run(threads, own), single) << "round " << round << ", own pool";
  }
  ggml_threadpool_free(own);
}

}  // namespace
