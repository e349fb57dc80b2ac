#pragma once
// The log targets of this folder's files, one name each, so files compiled together share them.

#include <string_view>

namespace hesk::vocabulary {

inline constexpr std::string_view kEditWatchLog = "hesk_desktop::edit_watch";
inline constexpr std::string_view kRetrainPollLog = "hesk_desktop::retrain_poll";
inline constexpr std::string_view kVocabularyLog = "hesk_desktop::vocabulary";

}  // namespace hesk::vocabulary
