#pragma once
// One whisper-cli run: parse, load, decode each input, write the outputs. Segment lines go to
// `out`, everything else to `err`; the answer is the process's exit status.

#include <cstdio>
#include <string>
#include <vector>

struct whisper_context;

namespace whisper_cli {

int run_cli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, const char* env_device = nullptr);

// The -ojf document of the context's default state, byte for byte.
std::string json_document(whisper_context* ctx, const std::string& model_path, const std::string& language,
                          bool translate, bool full);

// The -otxt file of the context's default state.
std::string text_document(whisper_context* ctx);

}  // namespace whisper_cli
