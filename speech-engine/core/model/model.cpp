/*
 * Moves language codes and translation pairs into the model and keeps the C-style views of them in
 * step. Each language setter replaces its string storage first and then rebuilds the pointer array
 * from it, so the capabilities record points into memory the model owns. The remaining methods are
 * the answers a family gets when it overrides nothing.
 */
#include "speech-engine/core/model/model.h"

#include <algorithm>
#include <cstring>

namespace {

// The pointers lead into the strings of `storage`, so they hold only until that vector or one of
// its strings changes; rebuild after every such change.
void rebuild_pointers(const std::vector<std::string>& storage, std::vector<const char*>& pointers) {
  pointers.clear();
  pointers.reserve(storage.size());
  for (const std::string& code : storage) {
    pointers.push_back(code.c_str());
  }
}

}  // namespace

transcribe_model::~transcribe_model() = default;

transcribe::Tokenizer* transcribe_model::tokenizer() { return nullptr; }

transcribe_status transcribe_model::session_init(const transcribe_session_params& /*params*/,
                                                 transcribe_session** /*out*/) {
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

bool transcribe_model::accepts_ext(std::int32_t /*context*/, std::uint32_t /*tag*/) const { return false; }

void transcribe_model::set_languages(std::vector<std::string>& codes) {
  language_storage = std::move(codes);
  codes.clear();
  rebuild_pointers(language_storage, language_pointers);
  capabilities.n_languages = static_cast<std::int32_t>(language_storage.size());
  // An empty vector's data() need not be null, so the empty case is spelled out.
  capabilities.languages = language_storage.empty() ? nullptr : language_pointers.data();
}

void transcribe_model::set_target_languages(std::vector<std::string>& codes) {
  target_language_storage = std::move(codes);
  codes.clear();
  rebuild_pointers(target_language_storage, target_language_pointers);
  capabilities.n_target_languages = static_cast<std::int32_t>(target_language_storage.size());
  capabilities.target_languages = target_language_storage.empty() ? nullptr : target_language_pointers.data();
}

void transcribe_model::set_translation_pairs(std::vector<std::string>& pairs) {
  translation_pairs = std::move(pairs);
  pairs.clear();
}

bool transcribe_model::supports_pair(const char* source, const char* target) const {
  if (translation_pairs.empty()) {
    return true;
  }
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') {
    return false;
  }
  // "en" and "de" become "en>de", which must equal a stored entry exactly, case and direction
  // included.
  std::string joined = std::string(source) + ">" + target;
  return std::find(translation_pairs.begin(), translation_pairs.end(), joined) != translation_pairs.end();
}
