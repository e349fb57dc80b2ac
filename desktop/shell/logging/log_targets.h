/*
 * Gives the log targets as compile-time string views, passed as the first argument of the log
 * calls; being inline, they can be included in many source files without clashing definitions.
 */
#pragma once
// The log targets of this folder's files, one name each, so files compiled together share them.

#include <string_view>

namespace hesk::shell {

inline constexpr std::string_view kAuthLog = "hesk_desktop::auth";
inline constexpr std::string_view kBackendGuardLog = "hesk_desktop::backend_guard";
inline constexpr std::string_view kChaosLog = "hesk_desktop::chaos";
// The root name without a "::" part, which the other targets extend; the meeting chunk code logs
// under it.
inline constexpr std::string_view kDesktopLog = "hesk_desktop";
inline constexpr std::string_view kEditWatchLog = "hesk_desktop::edit_watch";
inline constexpr std::string_view kHotkeyLog = "hesk_desktop::hotkey";
inline constexpr std::string_view kNotchLog = "hesk_desktop::notch";
inline constexpr std::string_view kPipelineLog = "hesk_desktop::pipeline";
inline constexpr std::string_view kRecoveryLog = "hesk_desktop::recovery";
inline constexpr std::string_view kShellLog = "hesk_desktop::shell";
inline constexpr std::string_view kStatusBarLog = "hesk_desktop::status_bar";
inline constexpr std::string_view kTrayPolishLog = "hesk_desktop::tray_polish";

}  // namespace hesk::shell
