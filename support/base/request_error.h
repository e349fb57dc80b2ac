#pragma once
// The program's sentences for failed requests to outside services.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// "{request} failed: {cause}", e.g. request_failed("cloud status", "timed out").
std::string request_failed(std::string_view request, std::string_view cause);

// "parse {what}: {cause}", for a reply that arrived but could not be read.
std::string parse_failed(std::string_view what, std::string_view cause);

// How an error status's response body is shortened before it goes into a message. Most error
// texts cut to whole characters; some readers cut to bytes at a character boundary.
enum class BodyCut { Chars, Bytes };
inline constexpr std::size_t kErrorBodyLimit = 300;

std::string error_body_excerpt(std::string_view body, BodyCut cut, std::size_t limit = kErrorBodyLimit);

}  // namespace support
