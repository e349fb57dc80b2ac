// Tokenizer::decode for the three vocabulary kinds.

#include <string>

#include "speech-engine/core/tokenizer/detail/bpe_merge.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/core/unicode/byte_level_map.h"
#include "speech-engine/core/unicode/utf8_joiner.h"

namespace transcribe {

namespace {

// U+2581, which piece vocabularies write for a space.
constexpr std::string_view kPieceSpace = "\xE2\x96\x81";

int hex_digit_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

// The byte of a "<0xHH>" piece, or -1 for any other text.
int byte_piece_value(std::string_view piece) {
  // The length test comes first and keeps the fixed indexes 3 to 5 in range. "<0x0A>" gives 0 * 16
  // + 10 = 10, while "<0xZZ>" gives -1 and stays ordinary text.
  if (piece.size() != 6 || !piece.starts_with("<0x") || piece[5] != '>') return -1;
  const int high = hex_digit_value(piece[3]);
  const int low = hex_digit_value(piece[4]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

// Each stand-in character becomes its byte; anything else (outside the map or malformed) is kept.
void append_byte_level(std::string_view token, std::string& out) {
  for (std::size_t pos = 0; pos < token.size();) {
    const std::string_view character = token.substr(pos, transcribe::tokenizer_detail::character_length(token, pos));
    const int byte = transcribe::unicode::byte_level_byte(character);
    if (byte >= 0) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.append(character);
    }
    pos += character.size();
  }
}

void append_piece(std::string_view token, std::string& out) {
  // A byte piece may be just a part of a character, so the raw byte goes out unchecked and the
  // joiner in decode assembles it. Returning here also means that a U+2581 spelled as three byte
  // pieces is not turned into a space.
  if (const int byte = byte_piece_value(token); byte >= 0) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  for (std::size_t pos = 0; pos < token.size();) {
    if (token.substr(pos).starts_with(kPieceSpace)) {
      out.push_back(' ');
      pos += kPieceSpace.size();
    } else {
      // Stepping by single bytes cannot find the marker inside another character: it starts with
      // 0xE2, and UTF-8 continuation bytes run from 0x80 to 0xBF.
      out.push_back(token[pos]);
      ++pos;
    }
  }
}

}  // namespace

// The bytes token `id` stands for; nothing for an id outside the vocabulary.
void Tokenizer::append_token_bytes(std::int32_t id, std::string& out) const {
  if (id < 0 || static_cast<std::size_t>(id) >= tokens.size()) return;
  const std::string& token = tokens[static_cast<std::size_t>(id)];
  switch (kind) {
    case byte_level: append_byte_level(token, out); break;
    case raw_bytes: out += token; break;
    default: append_piece(token, out); break;
  }
}

std::string Tokenizer::decode(const std::int32_t* ids, std::int32_t count, CutTail tail) const {
  std::string bytes;
  if (ids == nullptr || count <= 0) return bytes;
  const auto n = static_cast<std::size_t>(count);
  bytes.reserve(n * (kind == pieces ? 4 : 2));
  // All bytes are gathered before any UTF-8 repair, because one character may be spread over
  // several tokens and repairing each token alone would destroy it.
  for (std::size_t i = 0; i < n; ++i) append_token_bytes(ids[i], bytes);
  unicode::Utf8Joiner joiner;
  std::string text = joiner.push(bytes);
  if (tail == CutTail::replace) text += joiner.finish();
  return text;
}

std::vector<std::string> Tokenizer::decode_each(const std::int32_t* ids, std::int32_t count, CutTail tail) const {
  std::vector<std::string> texts;
  if (ids == nullptr || count <= 0) return texts;
  texts.reserve(static_cast<std::size_t>(count));
  // One joiner serves all ids, so bytes left unfinished by one token wait for the next. If "é" is
  // split into 0xC3 and 0xA9, the first text is empty and the second is "é".
  unicode::Utf8Joiner joiner;
  std::string bytes;
  for (std::int32_t i = 0; i < count; ++i) {
    bytes.clear();
    append_token_bytes(ids[i], bytes);
    texts.push_back(joiner.push(bytes));
  }
  // count is positive here, so texts has a last element to take the leftover.
  if (tail == CutTail::replace) texts.back() += joiner.finish();
  return texts;
}

}  // namespace transcribe
