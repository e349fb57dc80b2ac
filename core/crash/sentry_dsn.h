#pragma once
// The collector address of crash reports: "scheme://key[:secret]@host[:port][/prefix]/project".
// The key is a credential: nothing here formats a DSN back into text for logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/result.h"

namespace hesk::core {

struct SentryDsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::optional<std::string> secret_key;  // old DSNs only
  std::string host;                       // an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path_prefix;  // "" or "/a/b": what stands between the host and the project
  std::string project_id;

  // Where envelopes are posted: ".../api/<project>/envelope/". Holds no key.
  std::string envelope_url() const;
  // The value of the "X-Sentry-Auth" header, which carries the key.
  std::string auth_header(std::string_view client_name) const;
};

// Fails (with a sentence that never repeats the key) when `text` is not a DSN. Keys and the
// project are restricted to letters, digits, "-" and "_", so they cannot reshape the header or
// the URL they are written into.
support::Result<SentryDsn> parse_sentry_dsn(std::string_view text);

}  // namespace hesk::core
