#pragma once
// Stands in for the backend's edit classification: keeps every meaningful edit it is handed.

#include <mutex>
#include <vector>

#include "desktop/vocabulary/edit_gate.h"

namespace hesk::vocabulary::testing {

class RecordingEditClassification final : public EditClassification {
 public:
  void classify_edit(const shell::AppHandle&, MeaningfulEdit edit) override {
    std::lock_guard lock(mutex_);
    edits_.push_back(std::move(edit));
  }
  std::vector<MeaningfulEdit> edits() const {
    std::lock_guard lock(mutex_);
    return edits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MeaningfulEdit> edits_;
};

}  // namespace hesk::vocabulary::testing
