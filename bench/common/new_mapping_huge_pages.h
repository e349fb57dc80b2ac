#pragma once
// How much of the largest block a step of the process mapped is on transparent huge pages
// (AnonHugePages in /proc/self/smaps, and FilePmdMapped: a file's huge folios mapped whole), for benches whose step
// allocates one block far larger than the rest (a model's weights). Advice over part of a block splits its mapping in
// several, so a block is a run of new mappings that follow each other.

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace bench {

struct Mapping {
  unsigned long long begin = 0;
  unsigned long long end = 0;
  long long anon_huge_kib = 0;
  long long file_pmd_kib = 0;
};

// Every mapping of the process with its AnonHugePages.
template <typename Visit>
void for_each_mapping(Visit visit) {
  std::ifstream smaps("/proc/self/smaps");
  Mapping current;
  bool open = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long begin = 0;
    unsigned long long end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2 && line.find(':') > line.find(' ')) {
      if (open) visit(current);
      current = Mapping{begin, end, 0, 0};
      open = true;
    } else if (open && line.rfind("AnonHugePages:", 0) == 0) {
      current.anon_huge_kib = std::stoll(line.substr(14));
    } else if (open && line.rfind("FilePmdMapped:", 0) == 0) {
      current.file_pmd_kib = std::stoll(line.substr(14));
    }
  }
  if (open) visit(current);
}

// The start of every mapping now, to tell the ones made after.
inline std::set<unsigned long long> mapping_starts() {
  std::set<unsigned long long> starts;
  for_each_mapping([&](const Mapping& m) { starts.insert(m.begin); });
  return starts;
}

// The largest run of mappings that each follow the one before and do not start where one started
// in `before`: its range and its huge pages.
inline Mapping largest_new_block(const std::set<unsigned long long>& before) {
  Mapping largest;
  Mapping run;
  for_each_mapping([&](const Mapping& m) {
    if (before.count(m.begin) != 0) {
      run = Mapping{};
      return;
    }
    if (run.end != m.begin) run = Mapping{m.begin, m.begin, 0, 0};
    run.end = m.end;
    run.anon_huge_kib += m.anon_huge_kib;
    run.file_pmd_kib += m.file_pmd_kib;
    if (run.end - run.begin > largest.end - largest.begin) largest = run;
  });
  return largest;
}

}  // namespace bench
