#pragma once
// One HTTP exchange on curl, with its deadlines kept on the injected clock.

#include <expected>
#include <optional>
#include <string>

#include "support/base/env.h"
#include "support/http/error.h"
#include "support/http/request.h"
#include "support/http/stream.h"
#include "support/runtime/cancellation.h"
#include "support/time/clock.h"

namespace support::http::detail {

inline constexpr std::string_view kDefaultUserAgent = "tolvane";

struct EffectiveOptions {
  std::optional<Duration> timeout;
  std::optional<Duration> connect_timeout;
  std::optional<Duration> read_timeout;
  RedirectPolicy redirects;
  ProxyPolicy proxy;
  std::string user_agent{kDefaultUserAgent};
  std::optional<std::string> extra_ca_file;
};

// Each option from the request, else from the client's defaults, else the built-in value.
EffectiveOptions resolve_options(const RequestOptions& request, const RequestOptions& defaults);

// `real_clock` says whether `clock` is the process's real clock; curl's own time-outs, kept
// as a safety net behind the clock's deadlines, are much longer when it is not. Cancelling
// `cancel` ends the transfer with a Cancelled error.
std::expected<StreamEnd, HttpError> run_transfer(const Request& request, const EffectiveOptions& options,
                                                 const Env& env, Clock& clock, bool real_clock,
                                                 const StreamHandler& handler, const CancellationToken& cancel);

}  // namespace support::http::detail
