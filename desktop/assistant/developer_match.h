#pragma once
// Which of the user's projects a spoken problem report is about: the project names and aliases
// looked for in the transcript as whole words (or run together, for spacing differences), the
// longest hit winning. A pure computation: no file, no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assistant/developer_profiles.h"
#include "support/json/record.h"

namespace hesk::assistant {

inline constexpr std::string_view kMatchOutcomeNone = "none";
inline constexpr std::string_view kMatchOutcomeProject = "project";
inline constexpr std::string_view kMatchOutcomeAmbiguous = "ambiguous";
inline constexpr std::string_view kNoProjectLabel = "No Project Context";
inline constexpr std::string_view kAmbiguousLabel = "Ambiguous Project Match";

struct DeveloperMatchedProject {
  std::string id;
  std::string name;
  std::string context;          // the profile's, cut to its first 8000 characters
  std::string matched_alias;    // the term as written in the profile
  std::uint64_t match_len = 0;  // letters and digits of the normalised term

  friend bool operator==(const DeveloperMatchedProject&, const DeveloperMatchedProject&) = default;
  static support::json::RecordDescriptor<DeveloperMatchedProject> describe();
};

struct DeveloperContextMatch {
  std::string outcome;
  std::string label;
  std::optional<DeveloperMatchedProject> project;
  std::vector<DeveloperMatchedProject> candidates;

  friend bool operator==(const DeveloperContextMatch&, const DeveloperContextMatch&) = default;
  static support::json::RecordDescriptor<DeveloperContextMatch> describe();
};

// Outcome "none", "No Project Context", no project, no candidates.
DeveloperContextMatch no_project_match();

// Matches the enabled profiles' terms against the transcript. One best project gives "project"
// (it is also the first candidate); several equally strong ones give "ambiguous"; none gives
// "none". Candidates run by match length, longest first, then by ASCII-lower-cased name.
DeveloperContextMatch match_developer_context(std::string_view transcript,
                                              const std::vector<DeveloperProjectProfile>& profiles);

// The match command: the stored profiles (not normalised), whether or not the mode is on.
DeveloperContextMatch developer_match_context(const core::FolderProvider& folders, std::string_view transcript);

}  // namespace hesk::assistant
