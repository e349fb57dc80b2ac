// Phases of a graph: wide steps for nodes worth several threads, and runs of small nodes spread
// over the threads by the memory they read and write.
#include "ggml-compat/src/cpu/graph_schedule.h"

#include "ggml-compat/src/cpu/compute_params.h"
#include "ggml-compat/src/cpu/schedule_hooks.h"
#include "ggml-compat/src/graph/graph_impl.h"

#include <algorithm>

namespace ggml_core {
namespace {

// Below this a node runs on one thread: splitting it would cost more in hand-over than it saves.
constexpr int64_t kSmallNodeWork = 4096;
// Each further thread on a wide node should get about this much work.
constexpr int64_t kWorkPerThread = 4096;
// What handing a run of small nodes to a thread with nothing yet in the phase costs, in the units
// of node_work: its caches are cold for them and the next phase waits on one more thread.
constexpr int64_t kThreadHandOverCost = 2048;
// Small nodes in one phase at most, which bounds the memory checks per node.
constexpr int kMaxStepsPerPhase = 64;

size_t align_up(size_t n) { return (n + kWorkAlign - 1) / kWorkAlign * kWorkAlign; }

// Bytes [lo, hi) a tensor's elements cover.
struct Span {
  uintptr_t lo = 0;
  uintptr_t hi = 0;

  bool overlaps(const Span& other) const { return lo < other.hi && other.lo < hi; }
};

Span span_of(const ggml_tensor* t) {
  Span s;
  if (t == nullptr || t->data == nullptr || ggml_is_empty(t)) {
    return s;
  }
  s.lo = reinterpret_cast<uintptr_t>(t->data);
  s.hi = s.lo + ggml_nbytes(t);
  return s;
}

// A node placed in the open phase, with the memory it writes and reads.
struct Placed {
  int thread;  // kWideStep for the phase's wide step
  Span writes;
  int reads_begin;
  int reads_end;
};

class PhaseBuilder {
 public:
  PhaseBuilder(GraphSchedule& out, int n_threads) : out_(out), load_(static_cast<size_t>(n_threads), 0) {}

  // A wide step joins the open phase when it has none yet and touches nothing its small nodes
  // write; its threads compute their share of it before their small nodes.
  void add_wide(int node, const ggml_tensor* t, int n_threads, int64_t work) {
    const Span writes = collect_reads(t);
    if (has_wide_ || static_cast<int>(placed_.size()) >= kMaxStepsPerPhase || conflicts_with_any(writes)) {
      close();
    }
    place(kWideStep, writes);
    has_wide_ = true;
    steps_.insert(steps_.begin(), ScheduleStep{node, kWideStep, n_threads});
    for (int th = 0; th < n_threads; ++th) {
      load_[static_cast<size_t>(th)] += std::max<int64_t>(work / n_threads, 1);
    }
  }

  void add_small(int node, const ggml_tensor* t, int64_t work) {
    const Span writes = collect_reads(t);
    int thread = static_cast<int>(placed_.size()) < kMaxStepsPerPhase ? choose_thread(writes, work) : -1;
    if (thread < 0) {
      close();
      thread = 0;
    }
    place(thread, writes);
    load_[static_cast<size_t>(thread)] += std::max<int64_t>(work, 1);
    steps_.push_back({node, thread, 1});
  }

  void close() {
    if (steps_.empty()) {
      return;
    }
    int workers = 0;
    for (size_t th = 0; th < load_.size(); ++th) {
      workers += load_[th] > 0 ? 1 : 0;
    }
    const int before = out_.done_target.empty() ? 0 : out_.done_target.back();
    out_.steps.insert(out_.steps.end(), steps_.begin(), steps_.end());
    out_.phase_end.push_back(static_cast<int>(out_.steps.size()));
    out_.done_target.push_back(before + workers);
    steps_.clear();
    placed_.clear();
    reads_.clear();
    std::fill(load_.begin(), load_.end(), 0);
    has_wide_ = false;
  }

 private:
  // Gathers the node's source spans into reads_scratch_ and returns what it writes.
  Span collect_reads(const ggml_tensor* t) {
    reads_scratch_.clear();
    for (const ggml_tensor* src : t->src) {
      if (src != nullptr) {
        const Span s = span_of(src);
        if (s.hi > s.lo) {
          reads_scratch_.push_back(s);
        }
      }
    }
    return span_of(t);
  }

  void place(int thread, const Span& writes) {
    const int reads_begin = static_cast<int>(reads_.size());
    reads_.insert(reads_.end(), reads_scratch_.begin(), reads_scratch_.end());
    placed_.push_back({thread, writes, reads_begin, static_cast<int>(reads_.size())});
  }

  // Whether the node (writes, and reads in reads_scratch_) and a placed one touch memory one of
  // them writes.
  bool conflicts(const Placed& p, const Span& writes) const {
    if (p.writes.overlaps(writes)) {
      return true;
    }
    for (const Span& r : reads_scratch_) {
      if (p.writes.overlaps(r)) {
        return true;
      }
    }
    for (int i = p.reads_begin; i < p.reads_end; ++i) {
      if (reads_[static_cast<size_t>(i)].overlaps(writes)) {
        return true;
      }
    }
    return false;
  }

  bool conflicts_with_any(const Span& writes) const {
    return std::any_of(placed_.begin(), placed_.end(), [&](const Placed& p) { return conflicts(p, writes); });
  }

  // The thread that must, or best, computes the node in the open phase; -1 when the phase has to
  // end first: the node depends on the wide step or on small nodes of two threads.
  int choose_thread(const Span& writes, int64_t work) const {
    int bound = -1;
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
      if (!conflicts(*it, writes)) {
        continue;
      }
      if (it->thread == kWideStep || (bound >= 0 && bound != it->thread)) {
        return -1;
      }
      bound = it->thread;
    }
    if (bound >= 0) {
      return bound;
    }
    int best = 0;
    int64_t best_cost = INT64_MAX;
    for (size_t th = 0; th < load_.size(); ++th) {
      const int64_t cost = load_[th] + (load_[th] == 0 ? kThreadHandOverCost : 0) + work;
      if (cost < best_cost) {
        best_cost = cost;
        best = static_cast<int>(th);
      }
    }
    return best;
  }

  GraphSchedule& out_;
  std::vector<ScheduleStep> steps_;  // of the open phase
  std::vector<Placed> placed_;
  std::vector<Span> reads_;
  std::vector<Span> reads_scratch_;
  std::vector<int64_t> load_;  // work given to each thread in the open phase
  bool has_wide_ = false;
};

size_t slot_bytes(const WorkNeeds& needs) { return align_up(needs.shared) + align_up(needs.per_thread); }

size_t wide_bytes(const WorkNeeds& needs, int n_threads) {
  return align_up(needs.shared) + align_up(needs.per_thread) * static_cast<size_t>(n_threads);
}

}  // namespace

int64_t node_work(const ggml_tensor* node) {
  const ggml_tensor* src0 = node->src[0];
  const int64_t out = ggml_nelements(node);
  switch (node->op) {
    case GGML_OP_MUL_MAT:
      // vector multiply-adds, several per nanosecond
      return out * src0->ne[0] / 8;
    case GGML_OP_FLASH_ATTN_EXT: {
      const ggml_tensor* k = node->src[1];
      const ggml_tensor* v = node->src[2];
      const int64_t rows = src0->ne[1] * src0->ne[2] * src0->ne[3];
      return rows * k->ne[1] * (k->ne[0] + v->ne[0]) / 8 + rows * k->ne[1];
    }
    case GGML_OP_CONV_2D_DW: return out * src0->ne[0] * src0->ne[1];
    // a few rows read from a large table, or written into one
    case GGML_OP_GET_ROWS: return out;
    case GGML_OP_SET_ROWS: return ggml_nelements(src0);
    default: return std::max(out, src0 != nullptr ? ggml_nelements(src0) : 0);
  }
}

int node_thread_count(const ggml_tensor* node, int n_threads) {
  if (n_threads <= 1) {
    return 1;
  }
  const int64_t work = node_work(node);
  if (work < kSmallNodeWork) {
    return 1;
  }
  int threads = static_cast<int>(std::clamp<int64_t>(work / kWorkPerThread, 2, n_threads));
  if (node->op == GGML_OP_FLASH_ATTN_EXT) {
    // attention splits whole query rows; threads beyond what the longest share needs would only
    // be waited for (6 rows on 4 threads take as long as on 3)
    const ggml_tensor* q = node->src[0];
    const int64_t rows = q->ne[1] * q->ne[2] * q->ne[3];
    const int64_t per_thread = (rows + threads - 1) / threads;
    threads = static_cast<int>(std::max<int64_t>(1, (rows + per_thread - 1) / per_thread));
  }
  return threads;
}

GraphSchedule schedule_graph(const ggml_cgraph* graph, int n_threads) {
  GraphSchedule schedule;
  schedule.steps.reserve(static_cast<size_t>(graph->n_nodes));
  if (n_threads <= 1) {
    // one thread computes everything in graph order
    for (int i = 0; i < graph->n_nodes; ++i) {
      const ggml_tensor* node = graph->nodes[i];
      if (node_needs_compute(node)) {
        schedule.steps.push_back({i, 0, 1});
        schedule.slot_size = std::max(schedule.slot_size, slot_bytes(op_work_needs(node)));
      }
    }
    if (!schedule.steps.empty()) {
      schedule.phase_end.push_back(static_cast<int>(schedule.steps.size()));
      schedule.done_target.push_back(1);
    }
    return schedule;
  }
  PhaseBuilder builder(schedule, n_threads);
  for (int i = 0; i < graph->n_nodes; ++i) {
    const ggml_tensor* node = graph->nodes[i];
    if (!node_needs_compute(node)) {
      continue;
    }
    const int threads = node_thread_count(node, n_threads);
    const WorkNeeds needs = op_work_needs(node);
    if (threads > 1) {
      builder.add_wide(i, node, threads, node_work(node));
      schedule.slot_base = std::max(schedule.slot_base, wide_bytes(needs, threads));
    } else {
      builder.add_small(i, node, node_work(node));
      schedule.slot_size = std::max(schedule.slot_size, slot_bytes(needs));
    }
  }
  builder.close();
  return schedule;
}

size_t schedule_work_size(const ggml_cgraph* graph, int n_threads) {
  size_t wide = 0;
  size_t slot = 0;
  for (int i = 0; i < graph->n_nodes; ++i) {
    const ggml_tensor* node = graph->nodes[i];
    if (!node_needs_compute(node)) {
      continue;
    }
    const WorkNeeds needs = op_work_needs(node);
    const int threads = node_thread_count(node, n_threads);
    if (threads > 1) {
      wide = std::max(wide, wide_bytes(needs, threads));
    } else {
      slot = std::max(slot, slot_bytes(needs));
    }
  }
  const size_t size = wide + slot * static_cast<size_t>(std::max(n_threads, 1));
  // room to align the caller's buffer
  return size > 0 ? size + kWorkAlign : 0;
}

}  // namespace ggml_core

extern "C" {

int ggml_compat_graph_schedule(const struct ggml_cgraph* graph, int n_threads, int* phase_of_node,
                               int* thread_of_node) {
  const ggml_core::GraphSchedule s = ggml_core::schedule_graph(graph, n_threads);
  std::fill(phase_of_node, phase_of_node + graph->n_nodes, -1);
  std::fill(thread_of_node, thread_of_node + graph->n_nodes, -1);
  int begin = 0;
  for (size_t p = 0; p < s.phase_end.size(); ++p) {
    for (int k = begin; k < s.phase_end[p]; ++k) {
      const ggml_core::ScheduleStep& step = s.steps[static_cast<size_t>(k)];
      phase_of_node[step.node] = static_cast<int>(p);
      thread_of_node[step.node] = step.thread;
    }
    begin = s.phase_end[p];
  }
  return static_cast<int>(s.phase_end.size());
}

}  // extern "C"
