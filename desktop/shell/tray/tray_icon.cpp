/*
 * Turns PNG bytes into the platform's icon through stb_image, copying the pixels so that the
 * decoder's buffer can be freed at once.
 */
#include "desktop/shell/tray/tray_icon.h"

#include <climits>
#include <string>

#include <stb_image.h>

namespace hesk::shell {

support::Result<platform::Icon> decode_png_icon(std::span<const std::uint8_t> png) {
  // The decoder takes the length as an int.
  if (png.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("icon too large"));
  int width = 0;
  int height = 0;
  int channels = 0;
  // The final 4 asks for RGBA whatever the file holds, so the copy below is width × height × 4
  // bytes: 4096 for 32 × 32.
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4);
  if (!pixels) {
    const char* reason = stbi_failure_reason();
    return std::unexpected(std::string("could not decode the tray icon: ") + (reason ? reason : "unknown reason"));
  }
  platform::Icon icon;
  icon.width = static_cast<std::uint32_t>(width);
  icon.height = static_cast<std::uint32_t>(height);
  icon.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  stbi_image_free(pixels);
  return icon;
}

support::Result<platform::Icon> decode_tray_icon() { return decode_png_icon(tray_icon_png()); }

}  // namespace hesk::shell
