// bridge_origin.json as any earlier run, or anything else, left it. The origin loaded always has
// a host name of ours; one taken from the file is saved and loaded back unchanged, port and all.

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "desktop/bridge/hub/stored_origin.h"
#include "desktop/config/bridge_contract.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(bridge_origin)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFile file;
  static tolvane_fuzz::ScratchFolder folder;
  file.set(tolvane_fuzz::as_text(data, size));
  bool fresh = false;
  const hesk::bridge::StoredOrigin origin = hesk::bridge::load_origin(file.path(), &fresh);
  FUZZ_CHECK(hesk::config::bridge::valid_host_name(origin.host_name));
  if (fresh) {
    FUZZ_CHECK(origin.port == 0);
    return 0;
  }
  const auto saved = folder.path() / "bridge_origin.json";
  FUZZ_CHECK(hesk::bridge::save_origin(saved, origin).has_value());
  bool fresh_again = true;
  const hesk::bridge::StoredOrigin again = hesk::bridge::load_origin(saved, &fresh_again);
  FUZZ_CHECK(!fresh_again);
  FUZZ_CHECK(again.host_name == origin.host_name);
  FUZZ_CHECK(again.port == origin.port);
  return 0;
}
