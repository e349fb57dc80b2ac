#pragma once
// Writing a whisper graph's named intermediates through the engine's tensor dump, in the order
// of the network: the stages before the blocks, each block's output, the stages after them.

#include "ggml.h"

#include <initializer_list>
#include <vector>

namespace transcribe::whisper {

// One graph tensor and the file name and stage it is dumped under; a null tensor is skipped.
struct DumpedTensor {
  const ggml_tensor* tensor;
  const char* name;
  const char* stage;
};

// `leading`, then block i as "<name_prefix>.block.<i>.out" in stage "<stage_prefix>.block<i>.out",
// then `trailing`.
void dump_graph_stages(std::initializer_list<DumpedTensor> leading, const std::vector<ggml_tensor*>& block_outs,
                       const char* name_prefix, const char* stage_prefix, std::initializer_list<DumpedTensor> trailing);

}  // namespace transcribe::whisper
