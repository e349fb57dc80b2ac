// How a graph's nodes are spread over the computing threads. Nodes run in phases; a thread
// starts its part of a phase only when the phase before it is complete, so phases are the only
// points where threads wait for each other. A phase holds at most one node worked on by several
// threads (a wide step, computed first) and small nodes each computed whole by one thread; nodes
// of a phase computed by different threads touch no memory another one of them writes.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ggml_core {

inline constexpr int kWideStep = -1;

struct ScheduleStep {
  int node;       // index in the graph
  int thread;     // the one thread computing it, or kWideStep for threads 0..n_threads-1
  int n_threads;  // 1 for a step of one thread
};

struct GraphSchedule {
  std::vector<ScheduleStep> steps;  // the wide step first, then graph order, within each phase
  std::vector<int> phase_end;       // phase p holds steps [phase_end[p - 1], phase_end[p])
  std::vector<int> done_target;     // threads with work in phases 0..p, summed
  // Work bytes: wide steps use [0, slot_base); thread t's steps of one thread use the slot_size
  // bytes from slot_base + t * slot_size.
  size_t slot_base = 0;
  size_t slot_size = 0;
};

// Rough cost of a node in units of about a nanosecond of one thread's time.
int64_t node_work(const ggml_tensor* node);

// Threads a node is worth with n_threads available; 1 keeps it on one thread.
int node_thread_count(const ggml_tensor* node, int n_threads);

GraphSchedule schedule_graph(const ggml_cgraph* graph, int n_threads);

// Work bytes the schedule of the graph needs with n_threads.
size_t schedule_work_size(const ggml_cgraph* graph, int n_threads);

}  // namespace ggml_core
