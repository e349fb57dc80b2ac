#pragma once
// One dictation road through the real hesk_desktop on a private desktop, for the end-to-end test
// and the release-to-insert benchmark alike: an Xvfb with a session bus and its accessibility
// bus, the GTK field application focused, a private PulseAudio server whose default microphone
// carries espeak-ng speech played into it, the fake backend service as the backend executable
// and the fake cloud recogniser over TLS (trusted through the installation's extra CA file)
// behind a door that can be shut. The program serves its windows through the headless bridge:
// its GTK windows would take the X focus from the field, and the bridge is how a page's
// commands and events are carried either way.
//
// Every real wait is bounded by kRoadGuard, a failure guard never reached when the road works.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/json/value.h"

namespace test_atspi {
class AtspiSession;
}
namespace test_cloud_asr {
class FakeCloudAsr;
}

namespace test_road {

class RealDesktop;

using namespace std::chrono_literals;

inline constexpr auto kRoadGuard = 60s;

struct RoadOptions {
  std::string cloud_key = "road-cloud-key";
  // The key only in the user's own settings file, "~/Glossmere/.env" (0644), where the program
  // says to put it, and not in the program's environment.
  bool cloud_key_in_home_env_file = false;
  std::string control_token = "road-control-token";
  // What espeak-ng says into the microphone, and what the recogniser answers for it.
  std::string spoken = "meet ana at noon";
  std::string transcript = "meet ana at noon";
  // The take is the speech repeated until it lasts this long (0: the speech once).
  double take_seconds = 0;
  // The road on a real desktop (see RealDesktop): the program shows its GTK windows and its pill
  // there, keeps its settings in dconf and hears the record key from the desktop's keyboard; its
  // pages are then its own (no bridge for the test). Every road of a process runs on the same
  // kind of desktop.
  bool real_desktop = false;
};

// One request the fake backend received.
struct BackendRequest {
  struct Part {
    std::string name;
    std::string file_name;
    std::string content_type;
    std::string content;
  };
  std::string method;
  std::string path;
  std::string body;
  std::vector<Part> parts;

  const Part* part(std::string_view name) const;
};

class DictationRoad {
 public:
  // Why the road cannot run on this machine (a missing system part or tool), or nothing.
  static std::optional<std::string> unavailable_reason();

  explicit DictationRoad(RoadOptions options);
  ~DictationRoad();
  DictationRoad(const DictationRoad&) = delete;
  DictationRoad& operator=(const DictationRoad&) = delete;

  // The desktop (one per process, shared by every road), the field emptied and focused and no
  // assistive technology announced; a sound server with the microphone, the take's WAV, the
  // recogniser's answer and the backend executable in the private home.
  support::Result<> prepare();
  // The program on the private desktop, its backend up, the main page's bridge open and
  // listening to `events` (on the real desktop: its windows shown, the field's window active
  // again), the polish route answering `polish_body` as a stream.
  support::Result<> start_program(std::initializer_list<std::string_view> events, const std::string& polish_body);
  // Ends the program (terminated, killed after the guard). True when it ended by itself in time
  // with success.
  bool stop_program();

  // The page's bridge.
  support::json::Value invoke(const std::string& command, support::json::Value args = support::json::Object{});
  support::json::Value call(const std::string& operation, support::json::Value args);
  // The next event of one of `names` the page hears, every event heard kept (heard_text()).
  std::optional<support::json::Value> next_event(std::initializer_list<std::string_view> names);
  std::string heard_text() const;
  static std::string event_name(const support::json::Value& message);

  // What the program logged on its standard error; whether `needle` shows past `from` in time.
  std::string log_text() const;
  bool log_wait_for(std::string_view needle, std::size_t from);

  // The fake backend, through its control routes.
  support::Result<> script_polish(int status, const std::string& body);
  std::vector<BackendRequest> backend_requests(std::string_view method, std::string_view path_pattern);
  // Once the backend has received `count` requests to `path_pattern`, or the guard ran out.
  std::vector<BackendRequest> backend_requests_when(std::string_view method, std::string_view path_pattern,
                                                    std::size_t count);

  // The focused field's text as the accessibility bus tells it; the field once it reads
  // `expected`, or what it read last when the guard ran out.
  std::optional<std::string> field_text();
  std::optional<std::string> field_text_when(std::string_view expected);
  // The focused field of process `pid` (a browser's text area, say) while the program runs and
  // its window is in front; the text once it reads `expected`, or what it read last when the
  // guard ran out.
  std::optional<std::string> focused_text_of_when(int pid, std::string_view expected);

  // One take through the record command: started, the take played into the microphone in real
  // time, stopped. Returns once the stop command answered. The same in its three steps.
  support::Result<> dictate();
  support::Result<> start_take();
  support::Result<> play_take();
  support::Result<> stop_take();

  // Takes every microphone of the sound server away, as unplugging them would; the server stays.
  support::Result<> unplug_microphones();

  // The recordings kept in the saved-audio folder, by id.
  std::vector<std::string> saved_recordings() const;

  test_atspi::AtspiSession& desktop();
  // The real desktop of a road with `real_desktop` (none otherwise).
  RealDesktop* real_desktop();
  // The running program's process; 0 when none runs.
  int program_pid() const;
  test_cloud_asr::FakeCloudAsr& cloud();
  // The recogniser's address as the program is given it: its door's.
  std::string recogniser_address() const;
  // The recogniser's door: shut, nothing listens on its port; open again, the same port.
  void shut_recogniser();
  support::Result<> open_recogniser();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The polish answer the fake backend streams: its status, the polished text in `tokens`, then the
// result for `transcript`, its recording "rec-<name>" and its audio "aud-<name>".
std::string polish_stream(std::string_view transcript, const std::vector<std::string>& tokens, std::string_view name);

// The loudest sample of a 16-bit PCM WAV's data, as a fraction of full scale, and its length.
struct WavLevel {
  double peak = 0;
  double seconds = 0;
};
std::optional<WavLevel> wav_level(std::string_view wav);

}  // namespace test_road
