// The pages in the desktop shell's WebKit views: bridged by the user script without any launch
// code in their address, calling the core and hearing its events, kept on the program's origin,
// and drawn as a person sees them (the screenshots stay in the artefact folder).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/bridge/gtk/tests/desktop_fixture.h"
#include "support/json/value.h"
#include "support/process/child.h"
#include "support/process/command.h"
#include "testing/http_server/loopback_server.h"
#include "testing/system_parts/skip.h"

// Xlib's macros (None, Bool) would break the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace hesk::gtk {
namespace {

using platform::WindowBuilder;
using support::json::Value;
using testing::kRealGuard;

Value parsed(const support::Result<std::string>& json) {
  EXPECT_TRUE(json) << json.error();
  if (!json) return Value();
  auto value = Value::parse(*json);
  EXPECT_TRUE(value) << *json;
  return value ? *value : Value();
}

class DesktopPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::desktop_unavailable().empty()) return;
    opened_ = std::make_shared<testing::OpenedLinks>();
    shell_ = testing::start_shell(1, opened_);
    if (!shell_) return;
    shell_->set_command_handler([](platform::CommandInvocation call) {
      if (call.name != "echo") return false;
      ++echoes_;
      support::json::Object answer;
      answer.append_unchecked("window", Value(call.window));
      answer.append_unchecked("args", call.json() ? *call.json() : Value());
      call.resolver.resolve(Value(std::move(answer)));
      return true;
    });
    struct Page {
      const char* label;
      const char* url;
      double width;
      double height;
      bool floating;
    };
    for (const Page& page : {Page{"main", "index.html", 640, 420, false},
                             Page{"status-bar", "index.html?view=statusbar#statusbar", 300, 142, true},
                             Page{"meeting-pill", "index.html?view=meeting-pill#meeting-pill", 200, 52, true}}) {
      WindowBuilder builder(page.label, page.url);
      builder.inner_size(page.width, page.height);
      if (page.floating) builder.decorations(false).transparent(true).always_on_top(true).focused(false);
      if (auto built = shell_->build_window(builder); !built) ADD_FAILURE() << built.error();
    }
  }
  static void TearDownTestSuite() {
    shell_.reset();
    opened_.reset();
  }
  void SetUp() override {
    if (!testing::desktop_unavailable().empty()) SKIP_WITHOUT_SYSTEM_PART(testing::desktop_unavailable());
    ASSERT_NE(shell_, nullptr);
    for (const char* label : {"main", "status-bar", "meeting-pill"}) {
      ASSERT_TRUE(testing::wait_for_bridged_page(*shell_, label)) << label;
    }
  }

  static inline std::unique_ptr<GtkShell> shell_;
  static inline std::shared_ptr<testing::OpenedLinks> opened_;
  static inline std::atomic<int> echoes_{0};
};

TEST_F(DesktopPages, EachPageIsBridgedAsItsWindowWithoutALaunchCodeInItsAddress) {
  for (const char* label : {"main", "status-bar", "meeting-pill"}) {
    SCOPED_TRACE(label);
    Value meta = parsed(shell_->evaluate(label,
                                         "var m = window.__TOLVANE_BRIDGE_META__;"
                                         "return { label: m.label, tokenLength: m.token.length,"
                                         "  bridge: typeof window.__TOLVANE_BRIDGE__.invoke,"
                                         "  address: location.href };"));
    ASSERT_TRUE(meta.is_object());
    EXPECT_EQ(*meta.find("label")->get_string(), label);
    EXPECT_EQ(meta.find("tokenLength")->as_u64(), 64u);
    EXPECT_EQ(*meta.find("bridge")->get_string(), "function");
    const std::string& address = *meta.find("address")->get_string();
    EXPECT_TRUE(address.starts_with(shell_->bridge().origin() + "/index.html")) << address;
    EXPECT_EQ(address.find("launch"), std::string::npos) << address;
    auto url = shell_->window(label)->url();
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, address);
  }
}

TEST_F(DesktopPages, ACommandFromThePageReachesTheCoreAndItsAnswerComesBack) {
  int before = echoes_;
  Value answer = parsed(
      shell_->evaluate("status-bar", "return await window.__TOLVANE_BRIDGE__.invoke('echo', { reason: 'card' });"));
  // The page hands the answer back as JSON of its own key order: compare by key.
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_EQ(answer.find("window")->dump(), R"("status-bar")");
  EXPECT_EQ(answer.find("args")->dump(), R"({"reason":"card"})");
  EXPECT_EQ(echoes_, before + 1);

  Value refused = parsed(shell_->evaluate("main",
                                          "try { await window.__TOLVANE_BRIDGE__.invoke('no_such_command', {});"
                                          "  return 'answered'; } catch (e) { return String(e); }"));
  EXPECT_EQ(*refused.get_string(), "Command no_such_command not found");
}

TEST_F(DesktopPages, EventsGoFromTheCoreToThePageAndBack) {
  ASSERT_TRUE(parsed(shell_->evaluate("main",
                                      "window.pings = [];"
                                      "await window.__TOLVANE_BRIDGE__.listen('core-ping', function (payload) {"
                                      "  window.pings.push(payload); if (window.onPing) window.onPing(); });"
                                      "return true;"))
                  .is_bool());
  std::vector<std::string> heard;
  auto listener = shell_->listen("page-hello", [&](const Value& payload, const platform::EventSource& source) {
    heard.push_back(source.window.value_or("core") + " " + payload.dump());
  });

  ASSERT_TRUE(shell_->emit("core-ping", Value(support::json::Object{{"n", Value(7)}})));
  Value pings = parsed(shell_->evaluate("main",
                                        "if (!window.pings.length) {"
                                        "  await new Promise(function (done) { window.onPing = done; }); }"
                                        "return window.pings;"));
  EXPECT_EQ(pings.dump(), R"([{"n":7}])");

  ASSERT_TRUE(shell_->evaluate("meeting-pill",
                               "await window.__TOLVANE_BRIDGE__.emit('page-hello', 'from the pill'); return true;"));
  EXPECT_TRUE(shell_->pump_until([&] { return !heard.empty(); }, kRealGuard));
  EXPECT_EQ(heard, std::vector<std::string>{R"(meeting-pill "from the pill")"});
  shell_->unlisten(listener);
}

TEST_F(DesktopPages, NavigationsAwayFromTheOriginGoToTheLinkOpener) {
  test_http::LoopbackServer elsewhere;
  elsewhere.reply("GET", "/elsewhere", test_http::Reply::text("another site"));
  const std::string target = elsewhere.url("/elsewhere");
  ASSERT_TRUE(shell_->evaluate("main", "location.href = '" + target + "'; return true;"));
  ASSERT_TRUE(shell_->pump_until([&] { return opened_->taken().size() >= 1; }, kRealGuard));
  // A popup a script opens by itself is blocked before it becomes a request for a window.
  ASSERT_TRUE(shell_->evaluate("main", "window.open('" + target + "?popup'); return true;"));

  EXPECT_EQ(opened_->taken(), std::vector<std::string>{target});
  EXPECT_EQ(elsewhere.request_count(), 0u) << "the view itself never asked the other site";
  EXPECT_EQ(shell_->window_labels().size(), 3u) << "no window was opened for the popup";
  opened_->uris.clear();
  auto url = shell_->window("main")->url();
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with(shell_->bridge().origin() + "/")) << *url;
  EXPECT_TRUE(testing::wait_for_bridged_page(*shell_, "main"));
}

// A page of another origin in a view of the same web context, holding even the window's real
// token, is refused before any command runs.
TEST_F(DesktopPages, APageOfAnotherOriginCannotCallTheBridge) {
  Value token = parsed(shell_->evaluate("main", "return window.__TOLVANE_BRIDGE_META__.token;"));
  ASSERT_TRUE(token.is_string());
  test_http::LoopbackServer elsewhere;
  auto page = test_http::Reply::text("<!doctype html><title>another site</title><p>another site</p>");
  page.content_type = "text/html";
  elsewhere.reply("GET", "/page", page);

  GtkWidget* holder = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(view));
  gtk_widget_show_all(holder);
  std::string address = elsewhere.url("/page");
  webkit_web_view_load_uri(view, address.c_str());
  ASSERT_TRUE(shell_->pump_until([&] { return !webkit_web_view_is_loading(view); }, kRealGuard));

  struct Result {
    bool done = false;
    std::string text;
  } result;
  std::string body =
      "var tries = [];"
      "var headers = { 'Content-Type': 'application/json', 'X-Tolvane-Token': token };"
      "var call = JSON.stringify({ command: 'echo', args: {} });"
      "for (var mode of ['cors', 'no-cors']) {"
      "  try { var r = await fetch(bridge + '/__bridge/invoke',"
      "          { method: 'POST', mode: mode, headers: headers, body: call });"
      "    tries.push(mode + ' ' + r.status + ' ' + r.type);"
      "  } catch (e) { tries.push(mode + ' refused'); } }"
      "return tries.join('; ') + '; globals ' + typeof window.__TOLVANE_BRIDGE__;";
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "token", g_variant_new_string(token.get_string()->c_str()));
  g_variant_builder_add(&arguments, "{sv}", "bridge", g_variant_new_string(shell_->bridge().origin().c_str()));
  int before = echoes_;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&arguments), nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          r->text = text;
          g_free(text);
          g_object_unref(value);
        } else {
          r->text = std::string("script failed: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        r->done = true;
      },
      &result);
  ASSERT_TRUE(shell_->pump_until([&] { return result.done; }, kRealGuard));
  gtk_widget_destroy(holder);

  // The cross-origin call dies at the preflight, which the bridge refuses; the opaque one goes
  // without the token header and is refused as well. Neither reaches the command.
  EXPECT_EQ(result.text, "cors refused; no-cors 0 opaque; globals undefined");
  EXPECT_EQ(echoes_, before);
}

// Screenshots of the three windows as WebKit drew them, checked at points whose colour the page
// fixes: the main page's background and card, and the floating pages' clear corners.
TEST_F(DesktopPages, TheWindowsDrawTheirPagesWithTransparentFloatingWindows) {
  struct Probe {
    const char* label;
    int x;
    int y;
    int red;
    int green;
    int blue;
    int alpha;
  };
  const Probe probes[] = {
      {"main", 10, 10, 244, 241, 234, 255},       // page background
      {"main", 100, 100, 40, 60, 120, 255},       // card
      {"status-bar", 1, 1, 0, 0, 0, 0},           // outside the rounded card: see-through
      {"status-bar", 30, 71, 31, 111, 92, 255},   // card, left of its text
      {"meeting-pill", 1, 1, 0, 0, 0, 0},         // see-through corner
      {"meeting-pill", 20, 26, 31, 111, 92, 255}  // card, left of its text
  };
  for (const char* label : {"main", "status-bar", "meeting-pill"}) ASSERT_TRUE(shell_->window(label)->show());
  for (const Probe& probe : probes) {
    SCOPED_TRACE(std::string(probe.label) + " at " + std::to_string(probe.x) + "," + std::to_string(probe.y));
    std::filesystem::path png = testing::artefact_folder() / (std::string(probe.label) + ".png");
    auto saved = shell_->save_snapshot(probe.label, png);
    ASSERT_TRUE(saved) << saved.error();
    GError* error = nullptr;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), &error);
    ASSERT_NE(picture, nullptr) << (error ? error->message : "");
    ASSERT_LT(probe.x, gdk_pixbuf_get_width(picture));
    ASSERT_LT(probe.y, gdk_pixbuf_get_height(picture));
    int channels = gdk_pixbuf_get_n_channels(picture);
    const guchar* pixel =
        gdk_pixbuf_read_pixels(picture) + probe.y * gdk_pixbuf_get_rowstride(picture) + probe.x * channels;
    int alpha = channels == 4 ? pixel[3] : 255;
    constexpr int kTolerance = 6;  // anti-aliasing and colour rounding in the renderer
    EXPECT_NEAR(alpha, probe.alpha, kTolerance);
    if (probe.alpha > 0) {
      EXPECT_NEAR(pixel[0], probe.red, kTolerance);
      EXPECT_NEAR(pixel[1], probe.green, kTolerance);
      EXPECT_NEAR(pixel[2], probe.blue, kTolerance);
    }
    g_object_unref(picture);
  }
}

// What the X server shows on the screen, read back over a connection of the test's own.
class ScreenPixels {
 public:
  ScreenPixels() : display_(XOpenDisplay(testing::desktop_display().c_str())) {}
  ~ScreenPixels() {
    if (display_) XCloseDisplay(display_);
  }
  ScreenPixels(const ScreenPixels&) = delete;
  ScreenPixels& operator=(const ScreenPixels&) = delete;

  bool open() const { return display_ != nullptr; }
  // Whether a compositing manager holds the screen's selection.
  bool composited() { return XGetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False)) != 0; }
  // Paints the desktop behind every window in one colour, so what shows through is known.
  void paint_desktop(unsigned long rgb) {
    Window root = DefaultRootWindow(display_);
    XSetWindowBackground(display_, root, rgb);
    XClearWindow(display_, root);
    XSync(display_, False);
  }
  // The colour on the screen at a point of a window, as 0xRRGGBB.
  unsigned long at(unsigned long window, int x, int y) {
    Window root = DefaultRootWindow(display_);
    int screen_x = 0;
    int screen_y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, root, x, y, &screen_x, &screen_y, &child);
    XImage* image = XGetImage(display_, root, screen_x, screen_y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
  }

 private:
  Display* display_;
};

// A desktop without a compositor cannot blend a transparent window with what lies below: there the
// floating windows show only what their pages painted, and the desktop around it, not a black box.
TEST_F(DesktopPages, WithoutACompositorTheFloatingWindowsShowTheDesktopAroundTheirCards) {
  ScreenPixels screen;
  ASSERT_TRUE(screen.open());
  ASSERT_FALSE(screen.composited()) << "the private desktop runs no compositor";
  constexpr unsigned long kDesktop = 0xc81ea0;
  constexpr unsigned long kCard = 0x1f6f5c;  // the test page's card, rgb(31, 111, 92)
  screen.paint_desktop(kDesktop);
  struct Probe {
    const char* label;
    int x;
    int y;
    unsigned long colour;
  };
  // Each window is moved clear of the others, so nothing but the desktop lies below it.
  const Probe probes[] = {
      {"status-bar", 1, 1, kDesktop},    // the clear margin around the rounded card
      {"status-bar", 150, 2, kDesktop},  // the margin above the card
      {"status-bar", 30, 71, kCard},     // the card, left of its text
      {"meeting-pill", 1, 1, kDesktop},  // a clear corner
      {"meeting-pill", 20, 26, kCard},   // the card
  };
  int left = 10;
  for (const char* label : {"status-bar", "meeting-pill"}) {
    auto window = shell_->window(label);
    ASSERT_TRUE(window->set_position(platform::LogicalPosition{static_cast<double>(left), 10}));
    ASSERT_TRUE(window->show());
    left += 400;
  }
  for (const Probe& probe : probes) {
    SCOPED_TRACE(std::string(probe.label) + " at " + std::to_string(probe.x) + "," + std::to_string(probe.y));
    ASSERT_TRUE(shell_->pump_until([&] { return shell_->x_window(probe.label).has_value(); }, kRealGuard));
    const unsigned long xid = *shell_->x_window(probe.label);
    unsigned long seen = ~0ul;
    // The page paints, then the window is cut to it: both take frames of the loop.
    shell_->pump_until(
        [&] {
          seen = screen.at(xid, probe.x, probe.y);
          return seen == probe.colour;
        },
        kRealGuard);
    EXPECT_EQ(seen, probe.colour) << std::hex << "seen 0x" << seen << ", wanted 0x" << probe.colour;
  }
}

// The same pages drawn by the browser the front end's tests use, from the same origin (without
// the bridge, so in preview mode), agree with WebKit's drawing at points away from the text.
TEST_F(DesktopPages, TheWindowsDrawTheirPagesAsTheBrowserDoes) {
  const std::filesystem::path browser = "/usr/bin/chromium";
  if (!std::filesystem::exists(browser)) SKIP_WITHOUT_SYSTEM_PART("no chromium (run scripts/install-deps)");
  struct Page {
    const char* label;
    const char* url;
    int width;
    int height;
    std::vector<std::pair<int, int>> points;
  };
  const Page pages[] = {
      {"main", "index.html", 640, 420, {{10, 10}, {100, 100}, {600, 380}, {630, 410}}},
      // The browser will not make a window this small: it draws the floating pages larger, and
      // only points placed from the top-left corner, where both layouts agree, are compared.
      {"status-bar", "index.html?view=statusbar", 640, 420, {{1, 1}, {3, 3}, {30, 71}, {12, 30}}},
      {"meeting-pill", "index.html?view=meeting-pill", 640, 420, {{1, 1}, {3, 3}, {20, 26}, {12, 30}}},
  };
  // A fresh profile of its own, gone afterwards.
  std::filesystem::path profile =
      std::filesystem::temp_directory_path() / ("tolvane-gtk-browser-" + std::to_string(static_cast<long>(::getpid())));
  struct RemoveAfter {
    std::filesystem::path folder;
    ~RemoveAfter() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove_profile{profile};
  for (const Page& page : pages) {
    SCOPED_TRACE(page.label);
    ASSERT_TRUE(shell_->window(page.label)->show());
    std::filesystem::path ours = testing::artefact_folder() / (std::string(page.label) + ".png");
    std::filesystem::path theirs = testing::artefact_folder() / (std::string(page.label) + "-browser.png");
    ASSERT_TRUE(shell_->save_snapshot(page.label, ours));
    std::filesystem::remove(theirs);
    support::process::Command command(browser.string());
    command
        .args({"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync", "--hide-scrollbars",
               "--user-data-dir=" + profile.string(), "--default-background-color=00000000",
               "--window-size=" + std::to_string(page.width) + "," + std::to_string(page.height),
               "--screenshot=" + theirs.string(), shell_->bridge().origin() + "/" + page.url})
        .stdin_mode(support::process::Stdio::Null)
        .stdout_mode(support::process::Stdio::Null)
        .stderr_mode(support::process::Stdio::Null);
    auto child = support::process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    // The browser runs while this thread serves nothing: the bridge answers on its own threads.
    auto ended = child->wait_until(std::chrono::steady_clock::now() + kRealGuard);
    ASSERT_TRUE(ended) << "the browser did not finish";
    ASSERT_TRUE(std::filesystem::exists(theirs));

    GdkPixbuf* a = gdk_pixbuf_new_from_file(ours.c_str(), nullptr);
    GdkPixbuf* b = gdk_pixbuf_new_from_file(theirs.c_str(), nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(b), page.width);
    EXPECT_EQ(gdk_pixbuf_get_height(b), page.height);
    auto pixel = [](GdkPixbuf* picture, int x, int y) {
      int channels = gdk_pixbuf_get_n_channels(picture);
      const guchar* p = gdk_pixbuf_read_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) + x * channels;
      int alpha = channels == 4 ? p[3] : 255;
      // Fully clear pixels carry no colour worth comparing.
      return alpha == 0 ? std::array<int, 4>{0, 0, 0, 0} : std::array<int, 4>{p[0], p[1], p[2], alpha};
    };
    constexpr int kTolerance = 8;  // two renderers' anti-aliasing and colour rounding
    for (const auto& [x, y] : page.points) {
      auto mine = pixel(a, x, y);
      auto browser_pixel = pixel(b, x, y);
      for (int channel = 0; channel < 4; ++channel) {
        EXPECT_NEAR(mine[channel], browser_pixel[channel], kTolerance)
            << "at " << x << "," << y << " channel " << channel;
      }
    }
    g_object_unref(a);
    g_object_unref(b);
  }
}

}  // namespace
}  // namespace hesk::gtk
