#pragma once
// The shell's way into the vocabulary tasks, which sit above it: the vocabulary registers its
// implementation as the managed state NotchVocabulary. The notch sidecar's actions reach the
// backend's learned terms through it. Each call is blocking work that reports nothing: failures
// are silent, and a success emits "vocabulary-changed" itself.

#include <optional>
#include <string>
#include <vector>

#include "desktop/backend_client/endpoint.h"
#include "desktop/backend_client/retrain.h"

namespace hesk::shell {

class NotchVocabulary {
 public:
  virtual ~NotchVocabulary() = default;
  // A decision ("learn", for instance) on a learned term.
  virtual void confirm_term(const backend_client::BackendEndpoint& endpoint, std::string term, std::string original,
                            std::string decision, std::optional<std::string> recording_id) = 0;
  // Several corrections at once; `items` is never empty.
  virtual void confirm_batch(const backend_client::BackendEndpoint& endpoint,
                             std::vector<backend_client::ConfirmBatchItem> items,
                             std::optional<std::string> recording_id) = 0;
  virtual void block_correction(const backend_client::BackendEndpoint& endpoint, std::string variant,
                                std::string wrong_replacement) = 0;
};

}  // namespace hesk::shell
