// The GPU worker's frames as both ends read them: the worker's requests and the desktop
// program's replies. The first byte picks the side and how many bytes each read of the stream
// hands over (the rest is the stream), so frames split at every point are read too. Each message
// that decodes encodes to a payload that decodes to the same encoding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "gpu-worker/frames.h"
#include "gpu-worker/protocol.h"

namespace {

class BytesSource : public gpu_worker::FrameSource {
 public:
  BytesSource(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}

  std::expected<std::size_t, gpu_worker::FrameError> read_some(std::string& out, std::size_t max_bytes) override {
    const std::size_t n = std::min({max_bytes, chunk_, bytes_.size()});
    out.append(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

}  // namespace

FUZZ_ENTRY(gpu_worker_frames)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool replies = (data[0] & 0x80) != 0;
  const std::size_t chunk = (data[0] & 0x7f) == 0 ? std::size_t{1} << 20 : (data[0] & 0x7f);
  BytesSource source(tolvane_fuzz::as_text(data + 1, size - 1), chunk);
  // A stream holds few frames before it ends or breaks; the bound only guards the loop.
  for (int frames = 0; frames < 64; ++frames) {
    if (replies) {
      auto reply = gpu_worker::read_reply_frame(source);
      if (!reply) break;
      const std::string payload = gpu_worker::encode_from_worker(*reply);
      FUZZ_CHECK(payload.size() == gpu_worker::encoded_size(*reply));
      auto again = gpu_worker::decode_from_worker(payload);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(gpu_worker::encode_from_worker(*again) == payload);
    } else {
      auto request = gpu_worker::read_request_frame(source);
      if (!request) break;
      auto payload = gpu_worker::encode_to_worker(*request);
      if (!payload) continue;
      FUZZ_CHECK(payload->size() == gpu_worker::encoded_size(*request));
      auto again = gpu_worker::decode_to_worker(*payload);
      FUZZ_CHECK(again.has_value());
      auto payload_again = gpu_worker::encode_to_worker(*again);
      FUZZ_CHECK(payload_again.has_value() && *payload_again == *payload);
    }
  }
  return 0;
}
