/*
 * Dumps a graph's tensors one at a time, in the order given, by passing each to dump_tensor under
 * a name and a stage.
 */
#include "speech-engine/families/whisper/whisper_graph_dump.h"

#include "speech-engine/core/dump/tensor_dump.h"

#include <cstdio>

namespace transcribe::whisper {
namespace {

void dump_each(std::initializer_list<DumpedTensor> tensors) {
  for (const DumpedTensor& item : tensors) {
    if (item.tensor != nullptr) {
      dump_tensor(item.name, item.tensor, item.stage);
    }
  }
}

}  // namespace

void dump_graph_stages(std::initializer_list<DumpedTensor> leading, const std::vector<ggml_tensor*>& block_outs,
                       const char* name_prefix, const char* stage_prefix,
                       std::initializer_list<DumpedTensor> trailing) {
  dump_each(leading);
  // Rewritten for each block, so the text holds only during that block's dump_tensor call;
  // snprintf cuts it at 63 characters.
  char name[64];
  char stage[64];
  for (std::size_t i = 0; i < block_outs.size(); ++i) {
    std::snprintf(name, sizeof name, "%s.block.%zu.out", name_prefix, i);
    std::snprintf(stage, sizeof stage, "%s.block%zu.out", stage_prefix, i);
    // Not tested for null, unlike the two lists.
    dump_tensor(name, block_outs[i], stage);
  }
  dump_each(trailing);
}

}  // namespace transcribe::whisper
