// A transparent window on a desktop without a compositor. Nothing there blends the window's clear
// pixels with what lies below, so the X server shows them black: a pill would sit in a black box.
// Such a window is cut to the pixels its page painted, and the cut is taken away again once a
// compositor blends it. The cut is the X server's alone (GDK is not told), so GTK goes on drawing
// the whole window and every frame can give the next cut.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "desktop/bridge/gtk/detail/shell_state.h"

// Xlib's macros (None, Bool) would break the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace hesk::gtk::detail {
namespace {

// The window's data key of the cut it was last given.
constexpr const char* kPaintedShapeKey = "tolvane-painted-shape";

// A pixel counts as painted when it is more than half covered: the faint edge of an
// anti-aliased corner or a shadow would show as a dark fringe, since nothing blends it.
constexpr std::uint8_t kPaintedAlpha = 128;

struct Cut {
  unsigned long xid = 0;  // a window realised again is a new X window, without the cut
  std::vector<XRectangle> rectangles;

  bool operator==(const Cut& other) const {
    if (xid != other.xid || rectangles.size() != other.rectangles.size()) return false;
    for (std::size_t i = 0; i < rectangles.size(); ++i) {
      const XRectangle& a = rectangles[i];
      const XRectangle& b = other.rectangles[i];
      if (a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height) return false;
    }
    return true;
  }
};

// The runs of painted pixels, row by row, in the window's physical pixels.
std::vector<XRectangle> painted_runs(cairo_surface_t* surface) {
  std::vector<XRectangle> runs;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    int x = 0;
    while (x < width) {
      while (x < width && (row[x] >> 24) < kPaintedAlpha) ++x;
      const int start = x;
      while (x < width && (row[x] >> 24) >= kPaintedAlpha) ++x;
      if (x > start) {
        runs.push_back(
            XRectangle{static_cast<short>(start), static_cast<short>(y), static_cast<unsigned short>(x - start), 1});
      }
    }
  }
  return runs;
}

Cut* last_cut(GtkWidget* window) { return static_cast<Cut*>(g_object_get_data(G_OBJECT(window), kPaintedShapeKey)); }

void remember(GtkWidget* window, Cut* cut) {
  g_object_set_data_full(G_OBJECT(window), kPaintedShapeKey, cut,
                         [](gpointer data) { delete static_cast<Cut*>(data); });
}

// Runs after the window (and so its view) drew a frame.
gboolean on_drawn(GtkWidget* window, cairo_t*, gpointer view) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (!native || !GDK_IS_X11_WINDOW(native)) return FALSE;
  Display* display = GDK_WINDOW_XDISPLAY(native);
  const unsigned long xid = GDK_WINDOW_XID(native);
  if (gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    if (last_cut(window)) {
      XShapeCombineMask(display, xid, ShapeBounding, 0, 0, 0, ShapeSet);
      remember(window, nullptr);
    }
    return FALSE;
  }
  const int scale = gtk_widget_get_scale_factor(window);
  const int width = gtk_widget_get_allocated_width(window) * scale;
  const int height = gtk_widget_get_allocated_height(window) * scale;
  if (width <= 0 || height <= 0) return FALSE;
  // The view drawn again on a surface of our own, since the frame's own surface holds only the
  // part of the window that changed.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(GTK_WIDGET(view), cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  auto cut = std::make_unique<Cut>(Cut{xid, painted_runs(surface)});
  cairo_surface_destroy(surface);
  if (const Cut* current = last_cut(window); current && *current == *cut) return FALSE;
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, cut->rectangles.data(),
                          static_cast<int>(cut->rectangles.size()), ShapeSet, YXBanded);
  remember(window, cut.release());
  return FALSE;
}

}  // namespace

void cut_to_painted_area(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect_after(window, "draw", G_CALLBACK(on_drawn), view);
  // A compositor that starts or stops changes what the window needs: draw it again to find out.
  g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(gtk_widget_queue_draw),
                          window, G_CONNECT_SWAPPED);
}

}  // namespace hesk::gtk::detail
