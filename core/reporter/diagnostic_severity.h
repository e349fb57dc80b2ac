#pragma once
// How serious a diagnostics event is; the text is what the queue line carries.

#include <cstdint>
#include <string_view>

namespace hesk::core {

enum class DiagnosticSeverity : std::uint8_t { Info = 0, Warning = 1, Error = 2, Fatal = 3 };

// "info", "warning", "error", "fatal".
std::string_view severity_text(DiagnosticSeverity severity);

}  // namespace hesk::core
