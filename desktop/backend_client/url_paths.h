#pragma once
// The URL pieces every backend request shares: outside values made safe as path segments.

#include <string>
#include <string_view>

namespace hesk::backend_client {

// `text` made safe as one URL path segment: ASCII letters, digits and "-", ".", "_", "~" stay,
// every other byte becomes "%XX". A segment of only dots is encoded too, so that no value can
// climb out of its route.
std::string percent_encode_segment(std::string_view text);

// "{base}/v1/recordings/{id}/audio", the id encoded as one path segment.
std::string recording_audio_url(std::string_view base_url, std::string_view recording_id);

}  // namespace hesk::backend_client
