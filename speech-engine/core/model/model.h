#pragma once
// The base of every family's model. The C interface, the loader and the run path read and write
// only these members; a family adds its own after them.

#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/core/model/capabilities.h"
#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct transcribe_session;

namespace transcribe {
struct ArchitectureEntry;
class Tokenizer;
}  // namespace transcribe

struct transcribe_model {
  transcribe_model() = default;
  transcribe_model(const transcribe_model&) = delete;
  transcribe_model& operator=(const transcribe_model&) = delete;
  // Families release their own members first; the base then releases the back ends.
  virtual ~transcribe_model();

  // The model's tokenizer; the base has none.
  virtual transcribe::Tokenizer* tokenizer();

  // Opens a session of the model's family on it (params complete, their checks done) and
  // stores it in *out. The base opens none: TRANSCRIBE_ERR_NOT_IMPLEMENTED.
  virtual transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out);

  // Whether the family takes an extension record with `tag` offered in `context`
  // (TRANSCRIBE_EXT_CONTEXT_RUN or TRANSCRIBE_EXT_CONTEXT_STREAM). The base takes none.
  virtual bool accepts_ext(std::int32_t context, std::uint32_t tag) const;

  // Takes the codes over (the argument is left empty) and points `capabilities.languages` at
  // them, or at null for an empty list.
  void set_languages(std::vector<std::string>& codes);
  void set_target_languages(std::vector<std::string>& codes);
  // Takes over "source>target" strings.
  void set_translation_pairs(std::vector<std::string>& pairs);

  // True when the model has no pair list, else whether "source>target" is one of its pairs.
  bool supports_pair(const char* source, const char* target) const;

  const transcribe::ArchitectureEntry* architecture = nullptr;  // the record the model was loaded through
  std::string variant;
  std::map<std::string, std::string> metadata;  // every string-typed key of the file
  std::string backend_name;                     // empty until the load picks a back end
  ggml_backend_t primary_backend = nullptr;     // holds the weights; owned through `backends`
  transcribe::BackendSet backends;
  transcribe::transcribe_capabilities capabilities;
  std::int64_t load_time_us = 0;

  std::vector<std::string> language_storage;
  std::vector<const char*> language_pointers;
  std::vector<std::string> target_language_storage;
  std::vector<const char*> target_language_pointers;
  std::vector<std::string> translation_pairs;
};
