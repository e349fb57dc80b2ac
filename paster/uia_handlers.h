#pragma once
// What the accessibility worker does for each request, on the worker's own thread. Platform
// failures never surface as errors: each ends its request with the empty answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "paster/uia_messages.h"
#include "platform/accessibility/accessibility.h"

namespace hesk::paster {

// The descendant search of a thorough read stays within these, so one request over a huge tree
// cannot hold the worker for long.
inline constexpr std::size_t kMaxSearchDepth = 4;
inline constexpr std::size_t kMaxSearchVisits = 64;

UiaReply handle_uia_request(platform::AutomationClient& client, const UiaRequest& request);
// The answer when there is no automation client: no pair for DescribeFocus, no text otherwise.
UiaReply unavailable_reply(const UiaRequest& request);

std::optional<std::string> read_focused(platform::AutomationClient& client, bool fast,
                                        std::optional<std::uint32_t> expected_pid);
std::optional<std::string> read_selection(platform::AutomationClient& client);
std::optional<FocusName> describe_focus(platform::AutomationClient& client);
bool select_text(platform::AutomationClient& client, std::string_view text);

// "Button" for 50000 up to "AppBar" for 50040; empty for any other id.
std::string_view control_type_name(std::int32_t id);

}  // namespace hesk::paster
