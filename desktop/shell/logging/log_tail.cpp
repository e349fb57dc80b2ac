#include "desktop/shell/logging/log_tail.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/base/utf8.h"

namespace hesk::shell {
namespace {

constexpr std::size_t kBackwardChunk = 64 * 1024;

std::string read_error(const std::filesystem::path& file, int error) {
  return fmt::format("could not read {}: {}", file.string(), std::generic_category().message(error));
}

}  // namespace

LogTail read_log_tail(const std::filesystem::path& file, std::string_view marker) {
  std::error_code ec;
  // A folder opens as a stream on some systems but reads as an error.
  if (std::filesystem::is_directory(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::uintmax_t length = std::filesystem::file_size(file, ec);
  if (ec) length = 0;
  const std::uintmax_t start = length > kLogTailBytes ? length - kLogTailBytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) return {};
  // Up to wherever the file ends now: it may have grown since it was measured.
  std::string bytes;
  try {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};  // the stream buffer throws on a read error
  }
  if (in.bad()) return {};
  LogTail tail{support::from_utf8_lossy(bytes), length > kLogTailBytes};
  if (!marker.empty()) {
    auto at = tail.text.rfind(marker);
    if (at != std::string::npos) tail.text.erase(0, at);
  }
  return tail;
}

support::Result<std::string> read_last_lines(const std::filesystem::path& file, std::size_t max_lines) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected(read_error(file, errno ? errno : ENOENT));
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) return std::unexpected(read_error(file, EISDIR));
  const auto end = static_cast<std::uintmax_t>(in.tellg());
  if (max_lines == 0) return std::string();

  // Chunks from the end until they hold max_lines whole lines or reach the file's start. Each
  // chunk is read and counted once and the chunks are joined once at the end, so the work is
  // linear in the bytes the lines take.
  std::vector<std::string> chunks;  // last chunk first
  std::uintmax_t from = end;
  std::size_t feeds = 0;
  bool final_feed_seen = false;
  while (from > 0) {
    const std::uintmax_t step = std::min<std::uintmax_t>(kBackwardChunk, from);
    from -= step;
    std::string chunk(static_cast<std::size_t>(step), '\0');
    in.seekg(static_cast<std::streamoff>(from));
    in.read(chunk.data(), static_cast<std::streamsize>(step));
    if (!in) return std::unexpected(read_error(file, errno ? errno : EIO));
    feeds += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    if (chunks.empty() && chunk.back() == '\n') final_feed_seen = true;  // the final line's own end
    chunks.push_back(std::move(chunk));
    if (feeds - (final_feed_seen ? 1 : 0) >= max_lines) break;
  }
  std::string buffer;
  std::size_t total = 0;
  for (const std::string& chunk : chunks) total += chunk.size();
  buffer.reserve(total);
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) buffer += *it;
  chunks.clear();

  std::vector<std::string_view> lines;
  std::string_view rest(buffer);
  while (!rest.empty()) {
    auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  // Unless the read reached the file's start, the first line may be cut; there are at least
  // max_lines whole lines after it, so taking the last max_lines always leaves it out.
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  if (!support::is_valid_utf8(out)) {
    return std::unexpected(fmt::format("could not read {}: stream did not contain valid UTF-8", file.string()));
  }
  return out;
}

}  // namespace hesk::shell
