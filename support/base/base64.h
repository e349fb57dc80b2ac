#pragma once
// Base64 in the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/"), padded with "=" to a
// multiple of four characters and without line breaks: the form data: URLs carry.

#include <string>
#include <string_view>

namespace support {

std::string base64_encode(std::string_view bytes);

}  // namespace support
