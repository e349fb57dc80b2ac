#pragma once
// One model file opened for its family's load operation: the path, the architecture and variant
// names, every string key of the file, and the file's metadata (no tensor data). Lives for one
// load only; families keep nothing that points into it.

#include "speech-engine/include/transcribe.h"

#include "ggml.h"
#include "gguf.h"

#include <map>
#include <memory>
#include <string>

namespace transcribe {

class ModelLoadContext {
 public:
  // TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT for a null path; TRANSCRIBE_ERR_FILE_NOT_FOUND
  // when the file does not exist; TRANSCRIBE_ERR_GGUF_LOAD when it is no readable GGUF file,
  // "general.architecture" is missing or not a string, or "stt.variant" is not a string.
  transcribe_status open(const char* path);

  const gguf_context* gguf() const { return gguf_.get(); }

  std::string path;
  std::string architecture;
  std::string variant;                          // empty when the file has none
  std::map<std::string, std::string> metadata;  // string keys; the first occurrence wins

 private:
  struct GgufFree {
    void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
  };
  std::unique_ptr<gguf_context, GgufFree> gguf_;
};

}  // namespace transcribe
