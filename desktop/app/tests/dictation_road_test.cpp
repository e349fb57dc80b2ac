// One dictation through the real hesk_desktop on a private desktop: an Xvfb, a session bus with
// its accessibility bus, the GTK field application focused, a private PulseAudio server whose
// default microphone carries espeak-ng speech played into it, the fake backend service as the
// backend executable and the fake cloud recogniser over TLS (trusted through the installation's
// extra CA file). The take is started and stopped through the record command of the pages (the
// keyboard hook ignores synthetic keys by design), and each link of the road is checked where it
// lands: the recogniser's upload, the backend's polish request, the typed text read back over
// AT-SPI, the events a page hears, the trace, and an edit of the field reaching classification.
//
// The program serves its windows through the headless bridge here: its GTK windows would take
// the X focus from the field, and the bridge is how a page's commands and events are carried
// either way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "desktop/app/tests/program_process.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "paster/uia_worker.h"
#include "platform/accessibility/linux/atspi_accessibility.h"
#include "support/base/spawn_thread.h"
#include "support/http/client.h"
#include "support/json/value.h"
#include "support/process/child.h"
#include "support/process/command.h"
#include "testing/atspi/atspi_session.h"
#include "testing/fake_cloud_asr/fake_cloud_asr.h"
#include "testing/pulse/pulse_server.h"
#include "testing/system_parts/skip.h"

namespace hesk::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace process = support::process;
namespace bt = bridge::testing;
using support::json::Object;
using support::json::Value;

// The failure guard on every real wait (a program starting, a take travelling the road); never
// reached when the road works, even on a loaded two-core machine.
constexpr auto kRoadGuard = 60s;
constexpr std::string_view kCloudKey = "road-cloud-key";
constexpr std::string_view kControlToken = "road-control-token";
constexpr std::string_view kSpoken = "meet ana at noon";
constexpr std::string_view kTranscript = "meet ana at noon";
constexpr std::string_view kPolished = "Meet Ana at noon.";
constexpr std::string_view kEdited = "Meet Ann at noon.";

// The polish answer the fake backend streams: status, the text in tokens, then the result.
std::string polish_stream() {
  return "event: status\ndata: {\"phase\":\"polishing\"}\n\n"
         "event: token\ndata: {\"token\":\"Meet Ana \"}\n\n"
         "event: token\ndata: {\"token\":\"at noon.\"}\n\n"
         "event: done\ndata: {\"recording_id\":\"rec-road\",\"transcript\":\"" +
         std::string(kTranscript) + "\",\"polished\":\"" + std::string(kPolished) +
         "\",\"model_used\":\"polish-small\",\"confidence\":1,\"audio_id\":\"aud-road\","
         "\"latency_ms\":{\"transcribe\":1,\"polish\":2,\"total\":3}}\n\n";
}

std::optional<fs::path> on_path(const std::string& name) {
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs a helper program to its end (a real event, bounded by the guard).
support::Result<std::string> run_tool(process::Command command) {
  command.stdin_mode(process::Stdio::Null).stdout_mode(process::Stdio::Piped).stderr_mode(process::Stdio::Piped);
  TRY_ASSIGN(process::Child child, process::spawn(command));
  auto output = child.output_until(support::real_clock()->now() + kRoadGuard);
  if (!output) return std::unexpected("the helper did not finish: " + output.error().display());
  if (!output->status.success()) {
    return std::unexpected(output->status.display() + ": " + output->stdout_bytes + output->stderr_bytes);
  }
  return output->stdout_bytes;
}

// The loudest sample of a 16-bit PCM WAV's data, as a fraction of full scale, and its length.
struct WavLevel {
  double peak = 0;
  double seconds = 0;
};
std::optional<WavLevel> wav_level(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return std::nullopt;
  std::size_t at = 12;
  std::uint32_t rate = 0;
  while (at + 8 <= wav.size()) {
    const std::string_view id = wav.substr(at, 4);
    std::uint32_t size = 0;
    std::memcpy(&size, wav.data() + at + 4, 4);
    if (id == "fmt " && at + 16 <= wav.size()) std::memcpy(&rate, wav.data() + at + 12, 4);
    if (id == "data") {
      const std::string_view data = wav.substr(at + 8, std::min<std::size_t>(size, wav.size() - at - 8));
      WavLevel level;
      for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        std::int16_t sample = 0;
        std::memcpy(&sample, data.data() + i, 2);
        level.peak = std::max(level.peak, std::abs(static_cast<double>(sample)) / 32768.0);
      }
      if (rate > 0) level.seconds = static_cast<double>(data.size() / 2) / rate;
      return level;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// A loopback port in front of the fake recogniser that can be shut (connections refused, as for
// a service that cannot be reached) and opened again on the same port, so the program's one
// client, made with that address, reaches the service once it is mended.
class RecogniserDoor {
 public:
  explicit RecogniserDoor(int target_port) : target_port_(target_port) { open(); }
  ~RecogniserDoor() {
    shut();
    std::vector<support::ThreadHandle> relays;
    {
      std::lock_guard lock(mutex_);
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
      relays.swap(relays_);
    }
    for (auto& relay : relays) (void)relay.join();
  }
  RecogniserDoor(const RecogniserDoor&) = delete;
  RecogniserDoor& operator=(const RecogniserDoor&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ > 0; }

  void open() {
    if (listener_ >= 0) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      port_ = -1;
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listener_ = fd;
    accepter_ = support::spawn_thread("road-door", [this, fd] { accept_all(fd); });
  }

  // Nothing listens on the port until open() again.
  void shut() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);
    (void)accepter_.join();
    ::close(listener_);
    listener_ = -1;
  }

 private:
  void accept_all(int listener) {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      live_.push_back(client);
      relays_.push_back(support::spawn_thread("road-relay", [this, client] { relay(client); }));
    }
  }

  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(target_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      {
        std::lock_guard lock(mutex_);
        live_.push_back(server);
      }
      pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buffer[16384];
      bool open = true;
      // Blocks until either side has bytes or closes; the test's end shuts both.
      while (open && ::poll(ends, 2, -1) > 0) {
        for (int i = 0; i < 2 && open; ++i) {
          if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
          open = got > 0 && ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
        }
      }
    }
    std::lock_guard lock(mutex_);
    std::erase(live_, client);
    std::erase(live_, server);
    ::close(client);
    ::close(server);
  }

  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  support::ThreadHandle accepter_;
  std::mutex mutex_;
  std::vector<int> live_;
  std::vector<support::ThreadHandle> relays_;
};

// What the program logs on its standard error, drained as it comes so the program never waits
// on a full pipe, and waited on line by line.
class ProgramLog {
 public:
  // How long the drain waits for the program to write or end; the program ends long before.
  static constexpr auto kDrainBound = std::chrono::minutes(30);

  void follow(process::PipeReader& pipe) {
    drain_ = support::spawn_thread("road-log", [this, &pipe] {
      for (;;) {
        auto more = pipe.read_some(8192, support::real_clock()->now() + kDrainBound);
        std::lock_guard lock(mutex_);
        if (!more || more->empty()) break;
        text_ += *more;
        grown_.notify_all();
      }
    });
  }
  // Once the program has ended.
  void join() {
    if (drain_.joinable()) (void)drain_.join();
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Whether `needle` was logged past `from` within the guard.
  bool wait_for(std::string_view needle, std::size_t from) {
    std::unique_lock lock(mutex_);
    return grown_.wait_for(lock, kRoadGuard, [&] { return text_.find(needle, from) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::string text_;
  support::ThreadHandle drain_;
};

class DictationRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto reason :
         {test_atspi::AtspiSession::unavailable_reason(), test_pulse::PulseServer::unavailable_reason()}) {
      if (reason) SKIP_WITHOUT_SYSTEM_PART(*reason);
    }
    for (const char* tool : {"espeak-ng", "paplay", "pactl"}) {
      if (!on_path(tool)) SKIP_WITHOUT_SYSTEM_PART(std::string(tool) + " is not installed (scripts/install-deps)");
    }
    if (!desktop) {
      // This process reads the field back over the same accessibility bus.
      auto desktop_started = test_atspi::AtspiSession::shared();
      ASSERT_TRUE(desktop_started) << desktop_started.error();
      desktop = *desktop_started;
      auto reader = platform::AtspiAccessibility::start(platform::AtspiOptions{}, support::real_clock());
      ASSERT_TRUE(reader) << reader.error();
      field_reader = new paster::UiaWorker(std::move(*reader), support::real_clock());
    }
    for (const std::string line : {"set entry ", "focus entry"}) {
      auto done = desktop->command(line);
      ASSERT_TRUE(done) << done.error();
    }
    ASSERT_TRUE(desktop->set_assistive_technology_announced(false).has_value());

    test_pulse::PulseServerOptions sound;
    sound.sources = {test_pulse::TestSource{"quiet_mic", "Quiet Microphone", std::nullopt}};
    auto pulse_started = test_pulse::PulseServer::start(sound);
    ASSERT_TRUE(pulse_started) << pulse_started.error();
    pulse = std::move(*pulse_started);
    // The microphone: what is played into a null sink, as a source of its own (a monitor is no
    // microphone to the program).
    for (const std::vector<std::string>& line : {
             std::vector<std::string>{"load-module", "module-null-sink", "sink_name=speech_in", "rate=16000",
                                      "channels=1", "format=s16le"},
             std::vector<std::string>{"load-module", "module-remap-source", "master=speech_in.monitor",
                                      "source_name=speech_mic", "source_properties=device.description=SpeechMic"},
             std::vector<std::string>{"set-default-source", "speech_mic"},
         }) {
      auto done = run_tool(sound_tool("pactl", line));
      ASSERT_TRUE(done) << done.error() << "\n" << pulse->log();
    }
    auto spoken = run_tool(process::Command(on_path("espeak-ng")->string())
                               .args({"-w", take_wav().string(), std::string(kSpoken)})
                               .env_clear());
    ASSERT_TRUE(spoken) << spoken.error();

    cloud.answer_transcript(std::string(kTranscript), "en", 1500.0f);
    door = std::make_unique<RecogniserDoor>(test_http_port(cloud.endpoint()));
    ASSERT_TRUE(door->ok());
    backend_client::testing::install_fake_backend(home.path() / "target" / "debug" / "tolvane-backend");
  }

  void TearDown() override {
    if (program) {
      (void)program->terminate();
      auto ended = program->wait_until(support::real_clock()->now() + kRoadGuard);
      if (!ended) (void)program->kill_tree();
      // The program announced an assistive technology from its start, and takes it back at its
      // exit: the user's desktop setting is as it found it.
      if (ended && ended->success()) {
        EXPECT_EQ(desktop->assistive_technology_announced(), false) << log_text();
      }
    }
    log.join();
    stream.reset();
    door.reset();
  }

  static int test_http_port(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

  fs::path take_wav() const { return home.path() / "take.wav"; }
  fs::path saved_audio_dir() const { return home.path() / "data" / "Glossmere" / "audio"; }

  process::Command sound_tool(const std::string& tool, const std::vector<std::string>& arguments) const {
    process::Command command(on_path(tool)->string());
    command.arg("--server=" + pulse->address())
        .args(arguments)
        .env_clear()
        .env("HOME", pulse->folder().string())
        .env("XDG_CONFIG_HOME", (pulse->folder() / "config").string());
    return command;
  }

  // The program on the private desktop, its backend up and the main page's bridge open.
  void start_program() {
    process::Command command = testing::program(home.path(), {"--port", "0"});
    fs::create_directories(home.path() / "runtime");
    fs::permissions(home.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    command.env("DISPLAY", desktop->display())
        .env("DBUS_SESSION_BUS_ADDRESS", desktop->session_bus())
        .env("AT_SPI_BUS_ADDRESS", desktop->accessibility_bus())
        .env("XDG_RUNTIME_DIR", (home.path() / "runtime").string())
        // No compositor in the runtime folder, so the windows are served to a browser.
        .env("GDK_BACKEND", "wayland")
        .env("GSETTINGS_BACKEND", "memory")
        .env("PULSE_SERVER", pulse->address())
        .env("DEEPINFRA_API_KEY", std::string(kCloudKey))
        .env("TOLVANE_DEEPINFRA_BASE_URL", door->endpoint())
        .env("TOLVANE_DEEPINFRA_CA_FILE", cloud.ca_file())
        .env("TOLVANE_DICTATION_RELEASE_TAIL_MS", "0")
        .env("FAKE_BACKEND_CONTROL_TOKEN", std::string(kControlToken))
        .stderr_mode(process::Stdio::Piped);
    auto spawned = process::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error();
    program = std::move(*spawned);
    log.follow(*program->stderr_pipe());

    // The program names its main window; the backend it started (on its standard output)
    // names its port.
    std::string main_address;
    const std::regex line_form("^(main http://|listening on 127\\.0\\.0\\.1:)");
    while (main_address.empty() || backend_port == 0) {
      auto line = testing::line_matching(*program->stdout_pipe(), pending, line_form, kRoadGuard);
      ASSERT_TRUE(line) << "the program or its backend did not start\n" << log_text();
      if (line->starts_with("main ")) {
        main_address = line->substr(5);
      } else {
        backend_port = std::stoi(line->substr(line->rfind(':') + 1));
      }
    }
    std::smatch port_match;
    ASSERT_TRUE(std::regex_search(main_address, port_match, std::regex(R"(^http://[^/]*:(\d+)/)")));
    bridge_port = static_cast<std::uint16_t>(std::stoi(port_match[1]));
    auto opened = bt::open_address(bridge_port, main_address);
    ASSERT_TRUE(opened && opened->meta) << "the main page is not served";
    origin = opened->origin;
    token = std::string((*opened->meta)["token"].as_string().value_or(""));

    stream = std::make_unique<bt::StreamClient>(bridge_port);
    ASSERT_TRUE(stream->open(
        bt::request_text(bt::bridge_request(origin, token, "/__bridge/events", "{}"), bt::host_of(origin))));
    for (const char* event : {"app-state", "voice-done", "voice-output", "voice-error", "vocab-learned", "vocab-toast",
                              "pending-edits-changed"}) {
      Value listened = call("event:listen", Object{{"event", event}, {"stream", Value(stream->id())}});
      ASSERT_TRUE(listened.find("ok")) << listened.dump();
    }
    script_polish(200, polish_stream());
    EXPECT_EQ(desktop->assistive_technology_announced(), true) << "announced at the start\n" << log_text();
  }

  Value post(const std::string& path, const Value& body) {
    auto answer = bt::exchange(bridge_port, bt::bridge_request(origin, token, path, body.dump()));
    if (!answer) return Value("no answer");
    auto parsed = Value::parse(answer->body);
    return parsed ? *parsed : Value(answer->body);
  }
  Value invoke(const std::string& command, Value args = Object{}) {
    return post("/__bridge/invoke", Object{{"command", command}, {"args", std::move(args)}});
  }
  Value call(const std::string& operation, Value args) {
    return post("/__bridge/call", Object{{"operation", operation}, {"args", std::move(args)}});
  }

  static std::string event_name(const Value& message) { return std::string(message["event"].as_string().value_or("")); }

  // The next event of one of `names` the page hears, every event heard kept in `heard`.
  std::optional<Value> next_event(std::initializer_list<std::string_view> names) {
    const auto until = std::chrono::steady_clock::now() + kRoadGuard;
    while (std::chrono::steady_clock::now() < until) {
      auto message = stream->next_message(until - std::chrono::steady_clock::now());
      if (!message) return std::nullopt;
      heard.push_back(message->dump());
      const std::string_view event = (*message)["event"].as_string().value_or("");
      for (std::string_view name : names) {
        if (event == name) return message;
      }
    }
    return std::nullopt;
  }
  std::string heard_text() const {
    std::string out;
    for (const std::string& event : heard) out += event + "\n";
    return out;
  }

  std::string log_text() const { return log.text(); }

  // The fake backend, through its control routes.
  support::http::HttpClient control_client() const {
    support::http::RequestOptions options;
    options.timeout = 20s;
    return support::http::HttpClient(
        {support::real_clock(), std::make_shared<const support::Env>(support::Env::hermetic())}, options);
  }
  std::string backend_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(backend_port) + std::string(path);
  }
  void script_polish(int status, const std::string& body) {
    const std::string type = status == 200 ? "text/event-stream" : "application/json";
    auto reply = control_client().send(
        support::http::Request::put(backend_url("/__fake/answer"))
            .header("Authorization", "Bearer " + std::string(kControlToken))
            .json(Value(Object{
                {"route", "POST /v1/voice/polish"}, {"status", status}, {"body", body}, {"content_type", type}})));
    ASSERT_TRUE(reply && reply->status == 204) << "the polish answer could not be scripted";
  }
  std::vector<backend_client::testing::FakeRequest> backend_requests(std::string_view method, std::string_view path) {
    std::vector<backend_client::testing::FakeRequest> out;
    auto list =
        backend_client::testing::fake_control_get(backend_url(""), std::string(kControlToken), "/__fake/requests");
    EXPECT_TRUE(list && list->is_array()) << "the fake backend's requests could not be read";
    if (!list || !list->is_array()) return out;
    auto unhex = [](std::string_view hex) {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
      }
      return bytes;
    };
    for (const Value& entry : *list->get_array()) {
      backend_client::testing::FakeRequest request;
      request.method = std::string(entry["method"].as_string().value_or(""));
      request.path = std::string(entry["path"].as_string().value_or(""));
      if (request.method != method || !std::regex_match(request.path, std::regex(std::string(path)))) continue;
      request.body = unhex(entry["body_hex"].as_string().value_or(""));
      for (const Value& part : *entry["parts"].get_array()) {
        request.parts.push_back({std::string(part["name"].as_string().value_or("")),
                                 std::string(part["file_name"].as_string().value_or("")),
                                 std::string(part["content_type"].as_string().value_or("")),
                                 unhex(part["content_hex"].as_string().value_or(""))});
      }
      out.push_back(std::move(request));
    }
    return out;
  }
  // Waits, bounded, until the backend has received `count` requests to `path`.
  std::vector<backend_client::testing::FakeRequest> backend_requests_when(std::string_view method,
                                                                          std::string_view path, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + kRoadGuard;
    for (;;) {
      auto found = backend_requests(method, path);
      if (found.size() >= count || std::chrono::steady_clock::now() >= until) return found;
      std::this_thread::yield();
    }
  }

  // The focused field's text as the accessibility bus tells it.
  std::optional<std::string> field_text() {
    return field_reader->uia_read_focused(false, static_cast<std::uint32_t>(desktop->app_pid()), 900ms);
  }
  // The field once it reads `expected` (typed keys reach it after the program's typing returned),
  // or what it read last when the guard ran out.
  std::optional<std::string> field_text_when(std::string_view expected) {
    const auto until = std::chrono::steady_clock::now() + kRoadGuard;
    std::optional<std::string> text;
    do {
      text = field_text();
    } while (text != expected && std::chrono::steady_clock::now() < until);
    return text;
  }

  // One take through the record command: started, the speech played into the microphone in real
  // time, stopped.
  void dictate() {
    Value started = invoke("toggle_recording");
    ASSERT_TRUE(started.find("ok")) << started.dump() << "\n" << log_text();
    auto recording = next_event({"app-state"});
    ASSERT_TRUE(recording) << heard_text();
    auto played = run_tool(sound_tool("paplay", {"--device=speech_in", take_wav().string()}));
    ASSERT_TRUE(played) << played.error();
    Value stopped = invoke("toggle_recording");
    ASSERT_TRUE(stopped.find("ok")) << stopped.dump() << "\n" << log_text();
  }

  // The take's outcome as the page hears it: voice-done then voice-output, or the error.
  void expect_delivered() {
    auto done = next_event({"voice-done", "voice-error"});
    ASSERT_TRUE(done) << "no outcome\n" << heard_text() << log_text();
    ASSERT_EQ(event_name(*done), "voice-done") << done->dump() << "\n" << log_text();
    EXPECT_EQ(std::as_const(*done)["payload"]["polished"].as_string(), kPolished) << done->dump();
    auto output = next_event({"voice-output", "voice-error"});
    ASSERT_TRUE(output) << heard_text() << log_text();
    ASSERT_EQ(event_name(*output), "voice-output") << output->dump();
    EXPECT_EQ(field_text_when(kPolished), std::optional<std::string>(kPolished)) << output->dump() << "\n"
                                                                                 << log_text();
  }

  // The recogniser's last upload holds the spoken take.
  void expect_upload_holds_speech(std::size_t uploads) {
    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), uploads) << log_text();
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + std::string(kCloudKey));
    const test_http::RecordedPart* audio = requests.back().part("audio");
    ASSERT_NE(audio, nullptr);
    auto level = wav_level(audio->content);
    ASSERT_TRUE(level) << "the upload is no WAV";
    EXPECT_GT(level->peak, 0.05) << "the upload is silent";
    EXPECT_GT(level->seconds, 0.5);
  }

  std::vector<std::string> saved_recordings() const {
    std::vector<std::string> ids;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(saved_audio_dir(), error)) {
      if (entry.path().extension() == ".wav") ids.push_back(entry.path().stem().string());
    }
    return ids;
  }

  // A fault: the take ends in voice-error, its short message for the pill and `sentence` whole
  // beside it, and its recording kept; once the fault is mended by `mend`, retrying that
  // recording delivers the text.
  void expect_failure_then_retry(const std::string& sentence, const std::function<void()>& mend) {
    auto failed = next_event({"voice-error", "voice-done"});
    ASSERT_TRUE(failed) << heard_text() << log_text();
    ASSERT_EQ(event_name(*failed), "voice-error") << failed->dump();
    const Value& payload = std::as_const(*failed)["payload"];
    EXPECT_FALSE(payload["message"].as_string().value_or("").empty()) << failed->dump();
    EXPECT_EQ(payload["raw_error"].as_string(), sentence) << failed->dump();
    // The take is kept before the dictation is back to idle.
    for (;;) {
      auto state = next_event({"app-state"});
      ASSERT_TRUE(state) << "the dictation did not end\n" << heard_text() << log_text();
      if (std::as_const(*state)["payload"]["state"] == Value("idle")) break;
    }
    EXPECT_EQ(field_text().value_or(""), "") << "nothing is typed for a failed take";
    const std::vector<std::string> saved = saved_recordings();
    ASSERT_EQ(saved.size(), 1u) << "the recording is not kept for retry\n" << failed->dump() << "\n" << log_text();

    mend();
    Value retried = invoke("retry_recording", Object{{"audioId", saved.front()}});
    ASSERT_TRUE(retried.find("ok")) << retried.dump();
    expect_delivered();
  }

  // One desktop for every case (AtspiSession::shared), and one reader of it. Ended with the
  // process.
  static inline test_atspi::AtspiSession* desktop = nullptr;
  static inline paster::UiaWorker* field_reader = nullptr;

  testing::TempHome home;
  std::unique_ptr<test_pulse::PulseServer> pulse;
  test_cloud_asr::FakeCloudAsr cloud{std::string(kCloudKey)};
  std::unique_ptr<RecogniserDoor> door;
  std::optional<process::Child> program;
  ProgramLog log;
  std::string pending;
  int backend_port = 0;
  std::uint16_t bridge_port = 0;
  std::string origin;
  std::string token;
  std::unique_ptr<bt::StreamClient> stream;
  std::vector<std::string> heard;
};

TEST_F(DictationRoad, ATakeIsTypedIntoTheFieldAndAnEditOfItIsLearned) {
  start_program();
  if (HasFatalFailure()) return;
  dictate();
  if (HasFatalFailure()) return;
  expect_delivered();
  if (HasFatalFailure()) return;
  expect_upload_holds_speech(1);

  auto polish = backend_requests("POST", "/v1/voice/polish");
  ASSERT_EQ(polish.size(), 1u);
  const backend_client::testing::FakePart* transcript = nullptr;
  const backend_client::testing::FakePart* audio = nullptr;
  for (const auto& part : polish[0].parts) {
    if (part.name == "pre_transcript") transcript = &part;
    if (part.name == "audio") audio = &part;
  }
  ASSERT_NE(transcript, nullptr) << "the transcript did not go to polish";
  EXPECT_EQ(transcript->content, kTranscript);
  ASSERT_NE(audio, nullptr) << "the recording did not go to polish";
  // The same take; the recogniser's copy is conditioned first.
  EXPECT_EQ(audio->content.size(), cloud.requests().back().part("audio")->content.size());
  EXPECT_EQ(backend_requests_when("POST", "/v1/observability/dictation/[^/]+/trace", 1).size(), 1u)
      << "the trace did not reach the backend";

  // The user corrects the name once the watch has its baseline (an edit before it would be the
  // baseline); the next take ends the watch, and the edit goes to classification, whose verdict
  // the page hears.
  ASSERT_TRUE(log.wait_for("[edit-watch] watching ", 0)) << log_text();
  auto edited = desktop->command("set entry " + std::string(kEdited));
  ASSERT_TRUE(edited) << edited.error();
  ASSERT_EQ(field_text_when(kEdited), std::optional<std::string>(kEdited));
  Value next = invoke("toggle_recording");
  ASSERT_TRUE(next.find("ok")) << next.dump();
  auto learned = next_event({"vocab-learned"});
  ASSERT_TRUE(learned) << heard_text() << log_text();
  auto classify = backend_requests("POST", "/v1/classify-edit");
  ASSERT_EQ(classify.size(), 1u);
  auto body = Value::parse(classify[0].body);
  ASSERT_TRUE(body) << classify[0].body;
  EXPECT_EQ(std::as_const(*body)["ai_output"].as_string(), kPolished) << classify[0].body;
  EXPECT_EQ(std::as_const(*body)["user_kept"].as_string(), kEdited) << classify[0].body;
}

TEST_F(DictationRoad, ABackendErrorKeepsTheRecordingAndARetryDeliversIt) {
  start_program();
  if (HasFatalFailure()) return;
  script_polish(500, R"({"error":"polish model unavailable"})");
  dictate();
  if (HasFatalFailure()) return;
  expect_failure_then_retry(R"(voice/polish error 500 Internal Server Error: {"error":"polish model unavailable"})",
                            [&] { script_polish(200, polish_stream()); });
  EXPECT_EQ(backend_requests("POST", "/v1/voice/polish").size(), 2u);
}

TEST_F(DictationRoad, AnUnreachableRecogniserKeepsTheRecordingAndARetryDeliversIt) {
  door->shut();
  start_program();
  if (HasFatalFailure()) return;
  dictate();
  if (HasFatalFailure()) return;
  expect_failure_then_retry("Couldn't reach the speech service \u2014 check your internet connection and try again.",
                            [&] {
                              door->open();
                              ASSERT_TRUE(door->ok());
                            });
  expect_upload_holds_speech(1);
}

}  // namespace
}  // namespace hesk::app
