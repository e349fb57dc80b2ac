#include "core/reporter/diagnostic_severity.h"

namespace hesk::core {

std::string_view severity_text(DiagnosticSeverity severity) {
  switch (severity) {
    case DiagnosticSeverity::Info: return "info";
    case DiagnosticSeverity::Warning: return "warning";
    case DiagnosticSeverity::Error: return "error";
    case DiagnosticSeverity::Fatal: return "fatal";
  }
  // A value cast from an out-of-range byte: the most serious reading loses nothing.
  return "fatal";
}

}  // namespace hesk::core
