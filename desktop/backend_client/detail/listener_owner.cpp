/*
 * Ties a listening port to a process tree through the kernel's proc files. The port's listening
 * rows yield socket inodes, the open descriptors of the process and its descendants yield the
 * inodes they hold, and each listener inode must be among the latter. The files are read one after
 * another, so the answer combines several moments and is not an atomic snapshot.
 */
#include "desktop/backend_client/detail/listener_owner.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/base/result.h"
#include "support/process/process_list.h"

namespace hesk::backend_client::detail {

namespace {

namespace fs = std::filesystem;

// Compared as text with the table's state column, so the upper-case hex digit matters.
constexpr std::string_view kListenState = "0A";

// Socket inodes of the listeners on `port` in one of the kernel's TCP tables. Rows read
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...", with the
// address as hex "ADDR:PORT".
bool read_listeners(const fs::path& table, int port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::vector<std::string> fields;
    for (std::string field; row >> field;) fields.push_back(std::move(field));
    // Splitting on whitespace keeps pairs such as tx:rx as one field, which puts the state at
    // index 3 and the inode at index 9; a shorter row is skipped.
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    const std::string& local = fields[1];
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    int row_port = 0;
    const char* begin = local.data() + colon + 1;
    const char* end = local.data() + local.size();
    auto parsed = std::from_chars(begin, end, row_port, 16);
    // The whole suffix must parse as hex: "0100007F:1F90" leaves "1F90", which is 8080.
    if (parsed.ec != std::errc() || parsed.ptr != end || row_port != port) continue;
    inodes.insert(fields[9]);
  }
  return true;
}

// Socket inodes held open by one process.
std::set<std::string> sockets_of(const fs::path& proc_root, int pid) {
  // A descriptor folder that cannot be opened gives an empty set, so its sockets count as not held
  // and the check leans towards refusal.
  std::set<std::string> out;
  std::error_code error;
  for (fs::directory_iterator it(proc_root / std::to_string(pid) / "fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(it->path(), link_error).string();
    if (link_error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    // Cuts the 8 leading characters and the closing bracket: "socket:[12345]" has 14 characters,
    // so 5 are kept, "12345".
    out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// `pid` and every process below it.
std::vector<int> process_tree(const fs::path& proc_root, int pid) {
  std::vector<int> tree{pid};
  auto processes = support::process::read_process_list(proc_root);
  if (!processes) return tree;
  // The list grows while the index moves along it, so grandchildren are reached too. The starting
  // pid is left out of the matches because it is already the first entry.
  for (std::size_t next = 0; next < tree.size(); ++next) {
    for (const auto& entry : *processes) {
      if (entry.parent_pid == tree[next] && entry.pid != pid) tree.push_back(entry.pid);
    }
  }
  return tree;
}

}  // namespace

support::Result<> verify_listener_owner(int pid, int port, const fs::path& proc_root) {
  std::set<std::string> listeners;
  const bool ipv4 = read_listeners(proc_root / "net" / "tcp", port, listeners);
  const bool ipv6 = read_listeners(proc_root / "net" / "tcp6", port, listeners);
  // One readable table is enough, since a system without IPv6 has no tcp6 table.
  if (!ipv4 && !ipv6) return std::unexpected(std::string("the system's socket tables cannot be read"));
  if (listeners.empty()) return std::unexpected(fmt::format("nothing listens on port {}", port));
  std::set<std::string> owned;
  for (int member : process_tree(proc_root, pid)) owned.merge(sockets_of(proc_root, member));
  for (const std::string& inode : listeners) {
    if (!owned.contains(inode)) {
      return std::unexpected(fmt::format("port {} is held by a process other than pid {}", port, pid));
    }
  }
  return {};
}

}  // namespace hesk::backend_client::detail
