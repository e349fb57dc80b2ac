/*
 * Defines two GTK functions under GTK's own names and hands the work on to the next definition,
 * which a dlsym lookup finds on the first call and a static keeps. The search path query may swap
 * GTK's array for a fenced copy, depending on a flag that the guard's constructor sets and its
 * destructor clears. The status icon call adds to a counter before it goes on.
 */
#include "desktop/bridge/gtk/tests/search_path_guard.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace hesk::gtk::testing {
namespace {

std::atomic<bool> armed{false};
std::atomic<std::size_t> icons{0};

template <typename Function>
Function gtk_own(const char* name) {
  // RTLD_NEXT starts the search after this object. A plain lookup of the name could return the
  // replacement below, which would then call itself without end.
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function>(found);
}

// A copy of the `count` entries and their terminating null, ending where an unreadable page starts.
// Never freed: whoever reads past it has faulted before it could free it.
gchar** guarded_copy(gchar** path, gint count) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t bytes = (static_cast<std::size_t>(count) + 1) * sizeof(gchar*);
  // The data pages rounded up, plus one for the fence. With 4096-byte pages and 8-byte pointers, 3
  // entries need 32 bytes and give 1 + 1 pages; 512 entries need 4104 bytes and give 2 + 1.
  const std::size_t pages = (bytes + page - 1) / page + 1;
  void* area = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) std::abort();
  char* fence = static_cast<char*>(area) + (pages - 1) * page;
  if (::mprotect(fence, page, PROT_NONE) != 0) std::abort();
  // Counted back from the fence, so the null fills the last readable slot and index count + 1 is
  // the first to fault.
  gchar** copy = reinterpret_cast<gchar**>(fence) - (count + 1);
  for (gint i = 0; i <= count; ++i) copy[i] = path[i];
  return copy;
}

}  // namespace

SearchPathGuard::SearchPathGuard() { armed = true; }
SearchPathGuard::~SearchPathGuard() { armed = false; }

std::size_t status_icons_made() { return icons; }

}  // namespace hesk::gtk::testing

extern "C" {

void gtk_icon_theme_get_search_path(GtkIconTheme* theme, gchar** path[], gint* n_elements) {
  using Own = void (*)(GtkIconTheme*, gchar***, gint*);
  static const Own own = hesk::gtk::testing::gtk_own<Own>("gtk_icon_theme_get_search_path");
  gchar** given = nullptr;
  gint count = 0;
  own(theme, &given, &count);
  if (hesk::gtk::testing::armed && path != nullptr && given != nullptr) {
    gchar** copy = hesk::gtk::testing::guarded_copy(given, count);
    g_free(given);  // the strings now belong to the copy
    given = copy;
  }
  if (path != nullptr) {
    *path = given;
  } else {
    // A caller that passed no path gets nothing to free, so the array and its strings are released
    // here.
    g_strfreev(given);
  }
  if (n_elements != nullptr) *n_elements = count;
}

GtkStatusIcon* gtk_status_icon_new() {
  using Own = GtkStatusIcon* (*)();
  static const Own own = hesk::gtk::testing::gtk_own<Own>("gtk_status_icon_new");
  ++hesk::gtk::testing::icons;
  return own();
}

}  // extern "C"
