// Writes the resolved capability table as JSON, so that the browser tests' fake shell refuses
// exactly what the program refuses, from this one table and no copy of it:
//
//   {"operations": {"<area:name>": ["<window label>", ...], ...}}
//
// Only local-origin grants are written; remote pages are granted nothing.
//
//   hesk_capability_table_json --out FILE

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/config/capabilities.h"
#include "support/base/run_main.h"

namespace {

// Operation names and window labels are plain ASCII identifiers; anything else is a defect of
// the fixed table, refused here rather than written as broken JSON.
bool plain(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '-';
  });
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

int run(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--out") {
    std::fputs("usage: hesk_capability_table_json --out FILE\n", stderr);
    return 2;
  }
  const hesk::config::Capabilities capabilities = hesk::config::resolve_capabilities();
  std::string json = "{\n  \"operations\": {";
  bool first = true;
  for (const auto& [operation, grants] : capabilities.table.grants) {
    std::vector<std::string> labels;
    for (const auto& grant : grants) {
      if (grant.context != hesk::config::CallOrigin::local) continue;
      for (const auto& label : grant.window_labels) {
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
      }
    }
    if (!plain(operation)) {
      std::fprintf(stderr, "operation name not writable: %s\n", operation.c_str());
      return 1;
    }
    json += first ? "\n    " : ",\n    ";
    first = false;
    json += quoted(operation) + ": [";
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (!plain(labels[i])) {
        std::fprintf(stderr, "window label not writable: %s\n", labels[i].c_str());
        return 1;
      }
      json += (i == 0 ? "" : ", ") + quoted(labels[i]);
    }
    json += "]";
  }
  json += "\n  }\n}\n";
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << json;
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return support::run_main(argc, argv, run); }
