// Links the program is opened with, one per line, as the sign-in callback reads them: a token it
// finds is never empty and is taken from one of the links as written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/state/enterprise_token.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(deep_links)(const std::uint8_t* data, std::size_t size) {
  std::string_view input = tolvane_fuzz::as_text(data, size);
  std::vector<std::string> links;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    links.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
  }
  const auto token = hesk::shell::auth_token_from_urls(links);
  if (token) {
    FUZZ_CHECK(!token->empty());
    bool found = false;
    for (const auto& link : links) found = found || link.find(*token) != std::string::npos;
    FUZZ_CHECK(found);
  }
  return 0;
}
