// The bodies of the loopback bridge's requests (invoke, call, emit, stream), which any page that
// reaches the port can send. The same body goes to each reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/bridge/detail/request_bodies.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(bridge_requests)(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = tolvane_fuzz::as_text(data, size);
  (void)hesk::bridge::detail::parse_invoke(body);
  (void)hesk::bridge::detail::parse_call(body);
  (void)hesk::bridge::detail::parse_emit(body);
  (void)hesk::bridge::detail::parse_stream_request(body);
  return 0;
}
