/*
 * Builds backend addresses, encoding outside ids so that one holding "/" or "?" stays a single
 * segment and cannot change the route.
 */
#include "desktop/backend_client/url_paths.h"

#include <fmt/format.h>

#include "support/http/url.h"

namespace hesk::backend_client {

std::string percent_encode_segment(std::string_view text) { return support::http::path_segment(text); }

std::string recording_audio_url(std::string_view base_url, std::string_view recording_id) {
  return fmt::format("{}/v1/recordings/{}/audio", base_url, percent_encode_segment(recording_id));
}

}  // namespace hesk::backend_client
