// What other programs answer over the accessibility bus, read as the answers the program takes:
// a field's text (GetText), an object's name (its Name property) and the objects a list names.
// The first byte picks the answer; the rest is its serialised form from an untrusted peer. Texts
// come out as UTF-8, objects with a bus name and a path.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/accessibility/linux/atspi_bus.h"
#include "support/base/utf8.h"

namespace atspi = hesk::platform::atspi;

FUZZ_ENTRY(atspi_texts)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"(s)", "v", "a(so)", "(so)"};
  const char* type = kTypes[data[0] % 4];
  GBytes* bytes = g_bytes_new(data + 1, size - 1);
  GVariant* answer = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));
  g_bytes_unref(bytes);
  switch (data[0] % 4) {
    case 0: FUZZ_CHECK(support::is_valid_utf8(atspi::text_from_reply(answer))); break;
    case 1: {
      // A property's answer holds its value in a variant.
      GVariant* value = g_variant_get_variant(answer);
      if (auto name = atspi::name_from_value(value)) FUZZ_CHECK(support::is_valid_utf8(*name));
      g_variant_unref(value);
      break;
    }
    case 2:
      for (const auto& object : atspi::objects_from(answer)) FUZZ_CHECK(!object.bus.empty() && !object.path.empty());
      break;
    default:
      if (auto object = atspi::object_from(answer)) FUZZ_CHECK(!object->bus.empty() && object->path.starts_with('/'));
  }
  g_variant_unref(answer);
  return 0;
}
