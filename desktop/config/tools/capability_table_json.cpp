// Writes the program's resolved capability table as JSON, so that the browser tests' fake shell
// refuses exactly what the program refuses, from this one table and no copy of it.
//
//   hesk_capability_table_json --out FILE

#include <cstdio>
#include <fstream>
#include <string>

#include "desktop/config/capabilities.h"
#include "support/base/run_main.h"

namespace {

int run(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--out") {
    std::fputs("usage: hesk_capability_table_json --out FILE\n", stderr);
    return 2;
  }
  auto json = hesk::config::capability_table_json(hesk::config::resolve_capabilities().table);
  if (!json) {
    std::fprintf(stderr, "hesk_capability_table_json: %s\n", json.error().c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *json;
  out.close();
  if (!out) {
    std::fprintf(stderr, "hesk_capability_table_json: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return support::run_main(argc, argv, run); }
