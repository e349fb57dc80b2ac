#pragma once
// For the tray's stand-in icon (what the indicator library shows when no tray host runs): while a
// guard is armed, the icon theme's search path is answered in an array that ends right before a
// page that cannot be read, so a read past its end faults at once instead of reading whatever
// lies there; and a count of the stand-in icons made. The two GTK calls are replaced in this test
// executable (the libraries' calls reach it first) and pass on to GTK's own.

#include <cstddef>

namespace hesk::gtk::testing {

class SearchPathGuard {
 public:
  SearchPathGuard();
  ~SearchPathGuard();
  SearchPathGuard(const SearchPathGuard&) = delete;
  SearchPathGuard& operator=(const SearchPathGuard&) = delete;
};

// Stand-in icons made so far in this process.
std::size_t status_icons_made();

}  // namespace hesk::gtk::testing
