/*
 * Turns the ABI-encoded name of a type into readable text, and falls back to the encoded name when
 * demangling fails.
 */
#include "support/events/managed_state.h"

#include <cxxabi.h>

#include <cstdlib>

namespace support {

std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  // __cxa_demangle allocates the text with malloc, so free() releases it once it is copied.
  std::free(demangled);
  return name;
}

}  // namespace support
