#pragma once
// What a model transfer decides from the answer alone, apart from the network and the file: the
// response head (status, announced length) and the finished body (byte count, digest).

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/stt/model_transfer.h"

namespace hesk::stt::detail {

// The announced length: digits only, white space around them allowed.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

struct HeadVerdict {
  std::optional<TransferFault> fault;  // none: the body is taken
  std::uint64_t total = 0;             // the announced length when it reads, else the plan's size
};

// A status outside 200..299 is HttpStatus; an exact plan and another announced length is
// AnnouncedSize (its total the announced one).
HeadVerdict check_transfer_head(const TransferPlan& plan, int status, std::optional<std::string_view> content_length);

// The whole body's verdict: an exact plan needs exactly its size (WrongSize), another at least
// the total (EndedEarly); then the digest must be the plan's (Digest). None: the file is good.
std::optional<TransferFault> check_transfer_body(const TransferPlan& plan, std::uint64_t received, std::uint64_t total,
                                                 std::string_view sha256_hex);

}  // namespace hesk::stt::detail
