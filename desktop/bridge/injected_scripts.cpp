/*
 * Hands out the two script texts as one array, built on the first call and in the order they must
 * run.
 */
#include "desktop/bridge/injected_scripts.h"

namespace hesk::bridge {
namespace detail {
extern const std::string_view kMetaScript;
extern const std::string_view kBridgeScript;
}  // namespace detail

const std::array<std::string_view, 2>& injected_scripts() {
  static const std::array<std::string_view, 2> scripts{detail::kMetaScript, detail::kBridgeScript};
  return scripts;
}

}  // namespace hesk::bridge
