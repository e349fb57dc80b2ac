// Computation graphs: nodes in execution order, leaves, and a visited set, all in context memory.
#include "ggml-compat/src/graph/graph_impl.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include <cstring>
#include <vector>

using namespace ggml_core;

namespace ggml_core {

// Builds a computation graph by walking back from a result tensor through its sources and listing
// each tensor once, sources before users. A graph is a single context object: graph_nbytes sizes
// it and ggml_new_graph_custom lays out its arrays, so both must use the same order and counts.
// ggml_build_forward_expand asks the visited hash set whether a tensor is new, and add_to_graph
// then files it as a leaf or a node. Expanding the same graph again appends to the same arrays and
// skips what was already reached.
size_t hash_size_for(size_t min_size) {
  // primes just above powers of two; the table size only needs to keep the load factor low
  static const size_t kPrimes[] = {
      2,       5,        11,       17,       37,        67,        131,       257,        521,        1031,    2053,
      4099,    8209,     16411,    32771,    65537,     131101,    262147,    524309,     1048583,    2097169, 4194319,
      8388617, 16777259, 33554467, 67108879, 134217757, 268435459, 536870923, 1073741827, 2147483659,
  };
  for (size_t p : kPrimes) {
    if (p >= min_size) {
      return p;
    }
  }
  return min_size | 1;  // beyond the table: odd is good enough for linear probing
}

namespace {

// One bit per slot, 32 slots to a word: slot 37 is bit 5 of used[1].
bool slot_used(const ggml_hash_set& set, size_t i) { return (set.used[i / 32] >> (i % 32)) & 1u; }

}  // namespace

size_t hash_find(const ggml_hash_set& set, const ggml_tensor* key) {
  // The set must have at least one slot, because size is the modulus. With 11 slots, address
  // 0x1230 becomes 0x123 = 291 and probing starts at slot 5.
  const size_t start = (reinterpret_cast<uintptr_t>(key) >> 4) % set.size;
  size_t i = start;
  while (slot_used(set, i) && set.keys[i] != key) {
    i = (i + 1) % set.size;
    // Back at the start, every slot has been probed and holds some other key.
    if (i == start) {
      return kHashFull;
    }
  }
  return i;
}

bool hash_contains(const ggml_hash_set& set, const ggml_tensor* key) {
  const size_t i = hash_find(set, key);
  // A free slot is also a valid result of hash_find, so the occupancy bit decides whether the key
  // is really there.
  return i != kHashFull && slot_used(set, i);
}

bool hash_insert(ggml_hash_set& set, ggml_tensor* key) {
  const size_t i = hash_find(set, key);
  GGML_ASSERT(i != kHashFull);
  if (slot_used(set, i)) {
    return false;
  }
  // Lookups go by this bit and not by the key's value, so bit and key must be set together.
  set.used[i / 32] |= 1u << (i % 32);
  set.keys[i] = key;
  return true;
}

}  // namespace ggml_core

namespace {

// Rounds up to whole words: 131 slots take 5 words.
size_t bitset_words(size_t n) { return (n + 31) / 32; }

// Bytes of the graph object: the struct, then nodes, leafs, optional grads, keys, bitset.
size_t graph_nbytes(size_t size, bool grads) {
  // At least two slots per unit of capacity, since nodes and leafs can each hold size tensors:
  // size 100 asks for 200 and gets 257.
  const size_t hash_size = hash_size_for(size * 2);
  size_t nbytes = GGML_PAD(sizeof(ggml_cgraph), sizeof(void*));
  nbytes += size * sizeof(ggml_tensor*) * 2;
  if (grads) {
    nbytes += hash_size * sizeof(ggml_tensor*);
  }
  nbytes += hash_size * sizeof(ggml_tensor*);
  nbytes += bitset_words(hash_size) * sizeof(uint32_t);
  return nbytes;
}

void add_to_graph(ggml_cgraph* g, ggml_tensor* t) {
  // A parameter has no operation either, but its flag sends it to the nodes.
  if (t->op == GGML_OP_NONE && (t->flags & GGML_TENSOR_FLAG_PARAM) == 0) {
    GGML_ASSERT(g->n_leafs < g->size);
    // Only unnamed tensors get a generated name, numbered by their position in the array.
    if (t->name[0] == '\0') {
      ggml_format_name(t, "leaf_%d", g->n_leafs);
    }
    g->leafs[g->n_leafs++] = t;
  } else {
    GGML_ASSERT(g->n_nodes < g->size);
    if (t->name[0] == '\0') {
      ggml_format_name(t, "node_%d", g->n_nodes);
    }
    t->flags |= GGML_TENSOR_FLAG_COMPUTE;
    g->nodes[g->n_nodes++] = t;
  }
}

}  // namespace

struct ggml_cgraph ggml_graph_view(struct ggml_cgraph* cgraph, int i0, int i1) {
  GGML_ASSERT(0 <= i0 && i0 <= i1 && i1 <= cgraph->n_nodes);
  ggml_cgraph view{};
  // Capacity equals the node count, so ggml_graph_add_node's assertion rejects additions to a
  // view.
  view.size = i1 - i0;
  view.n_nodes = i1 - i0;
  view.n_leafs = 0;
  // Node 0 of the view is node i0 of cgraph; the array stays in the original graph's memory, which
  // must outlive the view.
  view.nodes = cgraph->nodes + i0;
  view.leafs = nullptr;
  view.grads = nullptr;
  view.visited = ggml_hash_set{0, nullptr, nullptr};
  return view;
}

extern "C" {

size_t ggml_graph_overhead_custom(size_t size, bool grads) {
  return kObjectSize + GGML_PAD(graph_nbytes(size, grads), GGML_MEM_ALIGN);
}

size_t ggml_graph_overhead(void) { return ggml_graph_overhead_custom(GGML_DEFAULT_GRAPH_SIZE, false); }

struct ggml_cgraph* ggml_new_graph_custom(struct ggml_context* ctx, size_t size, bool grads) {
  // The upper bound is the largest int, because the capacity is stored in an int field.
  GGML_ASSERT(size > 0 && size <= 0x7fffffff);
  const size_t nbytes = graph_nbytes(size, grads);
  ggml_object* obj = new_object(ctx, kObjectGraph, nbytes);
  char* mem = static_cast<char*>(ctx->mem_buffer) + obj->offs;
  // Zeroing gives empty counters, a null grads pointer when none is asked for, and a clear bitset;
  // stray bits there would make free slots look taken.
  std::memset(mem, 0, nbytes);

  auto* g = reinterpret_cast<ggml_cgraph*>(mem);
  const size_t hash_size = hash_size_for(size * 2);
  char* p = mem + GGML_PAD(sizeof(ggml_cgraph), sizeof(void*));
  g->size = static_cast<int>(size);
  g->nodes = reinterpret_cast<ggml_tensor**>(p);
  p += size * sizeof(ggml_tensor*);
  g->leafs = reinterpret_cast<ggml_tensor**>(p);
  p += size * sizeof(ggml_tensor*);
  // This array has one entry per hash slot, not one per node.
  if (grads) {
    g->grads = reinterpret_cast<ggml_tensor**>(p);
    p += hash_size * sizeof(ggml_tensor*);
  }
  g->visited.size = hash_size;
  g->visited.keys = reinterpret_cast<ggml_tensor**>(p);
  p += hash_size * sizeof(ggml_tensor*);
  g->visited.used = reinterpret_cast<uint32_t*>(p);
  return g;
}

struct ggml_cgraph* ggml_new_graph(struct ggml_context* ctx) {
  return ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, false);
}

int ggml_graph_size(struct ggml_cgraph* cgraph) { return cgraph->size; }

struct ggml_tensor* ggml_graph_node(struct ggml_cgraph* cgraph, int i) {
  // Negative indices count from the end: with 5 nodes, -1 is node 4.
  if (i < 0) {
    GGML_ASSERT(cgraph->n_nodes + i >= 0);
    return cgraph->nodes[cgraph->n_nodes + i];
  }
  GGML_ASSERT(i < cgraph->n_nodes);
  return cgraph->nodes[i];
}

struct ggml_tensor** ggml_graph_nodes(struct ggml_cgraph* cgraph) {
  return cgraph->nodes;
}

int ggml_graph_n_nodes(struct ggml_cgraph* cgraph) { return cgraph->n_nodes; }

void ggml_graph_add_node(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor) {
  GGML_ASSERT(cgraph->size > cgraph->n_nodes);
  // Appends the tensor as it is, without visiting its sources, so the caller is responsible for
  // the order.
  cgraph->nodes[cgraph->n_nodes++] = tensor;
}

struct ggml_tensor* ggml_graph_get_tensor(const struct ggml_cgraph* cgraph, const char* name) {
  // Leaves are searched first, so a leaf wins over a node of the same name.
  for (int i = 0; i < cgraph->n_leafs; ++i) {
    if (std::strcmp(cgraph->leafs[i]->name, name) == 0) {
      return cgraph->leafs[i];
    }
  }
  for (int i = 0; i < cgraph->n_nodes; ++i) {
    if (std::strcmp(cgraph->nodes[i]->name, name) == 0) {
      return cgraph->nodes[i];
    }
  }
  return nullptr;
}

void ggml_build_forward_expand(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor) {
  GGML_ASSERT(cgraph->visited.keys != nullptr);  // graph views cannot grow
  // Depth-first, sources in index order, each tensor appended after its sources. An explicit
  // stack keeps deep chains (long sequences of ops) off the thread's stack.
  struct Frame {
    ggml_tensor* t;
    int next_src;
  };
  try {
    if (!hash_insert(cgraph->visited, tensor)) {
      return;
    }
    std::vector<Frame> stack;
    stack.push_back({tensor, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next_src < GGML_MAX_SRC) {
        // The index advances before the source is pushed, so this frame resumes at the next source
        // once that one is finished.
        ggml_tensor* src = top.t->src[top.next_src++];
        if (src != nullptr && hash_insert(cgraph->visited, src)) {
          // The push may reallocate the stack and invalidate top, which is why the loop fetches it
          // again before using it.
          stack.push_back({src, 0});
        }
        continue;
      }
      add_to_graph(cgraph, top.t);
      stack.pop_back();
    }
  } catch (const std::bad_alloc&) {
    // Stops here so that no C++ exception leaves a function with C linkage.
    GGML_ABORT("out of memory while building the graph");
  }
}

}  // extern "C"
