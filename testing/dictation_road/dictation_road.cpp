/*
 * Drives the desktop program end to end: synthesised speech is played into a null sink, recorded
 * through a remapped source, transcribed by a fake recogniser behind a relay port, polished by a
 * fake backend and read back from a field over the accessibility bus. prepare() must run before
 * start_program(), which learns the ports, origin and token the request methods need. Without the
 * real desktop the test steers the program over its HTTP bridge and event stream; with it there is
 * no stream, and the log and the field show progress. The desktop and its reader are shared by the
 * process; the rest belongs to one State.
 */
#include "testing/dictation_road/dictation_road.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "desktop/app/tests/program_process.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "paster/uia_worker.h"
#include "platform/accessibility/linux/atspi_accessibility.h"
#include "platform/focus/linux/x11_foreground_window.h"
#include "support/base/spawn_thread.h"
#include "support/http/client.h"
#include "support/process/child.h"
#include "support/process/command.h"
#include "testing/atspi/atspi_session.h"
#include "testing/dictation_road/real_desktop.h"
#include "testing/fake_cloud_asr/fake_cloud_asr.h"
#include "testing/pulse/pulse_server.h"
#include "testing/xserver/nested_desktop.h"

namespace test_road {
namespace {

namespace fs = std::filesystem;
namespace process = support::process;
namespace bt = hesk::bridge::testing;
using support::json::Object;
using support::json::Value;

// Searches three fixed folders instead of PATH, so the result does not depend on the caller's
// environment. The first hit wins: a tool in both /usr/local/bin and /usr/bin is taken from the
// former.
std::optional<fs::path> on_path(const std::string& name) {
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs a helper program to its end (a real event, bounded by the guard and by what it has to do
// in real time, such as playing a take).
support::Result<std::string> run_tool(process::Command command,
                                      std::chrono::steady_clock::duration real_time = std::chrono::seconds(0)) {
  // The null input keeps a helper from waiting on the test's terminal; both outputs are piped so
  // that a failure can carry them in its message.
  command.stdin_mode(process::Stdio::Null).stdout_mode(process::Stdio::Piped).stderr_mode(process::Stdio::Piped);
  TRY_ASSIGN(process::Child child, process::spawn(command));
  // The deadline is the guard plus the time the work itself needs: a take of 60 seconds gets a
  // minute on top of kRoadGuard.
  auto output = child.output_until(support::real_clock()->now() + kRoadGuard + real_time);
  if (!output) return std::unexpected("the helper did not finish: " + output.error().display());
  if (!output->status.success()) {
    return std::unexpected(output->status.display() + ": " + output->stdout_bytes + output->stderr_bytes);
  }
  return output->stdout_bytes;
}

// Copied with memcpy because a field may lie at an unaligned offset. The bytes are taken in the
// machine's own order, which agrees with WAV on little-endian machines. The caller makes sure that
// four bytes are there.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// The "fmt " chunk's first 16 bytes and the data of a RIFF WAV.
struct WavParts {
  std::string format;
  // A view into the WAV given to wav_parts(), not a copy as `format` is, so those bytes must
  // outlive it.
  std::string_view data;
};
std::optional<WavParts> wav_parts(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return std::nullopt;
  WavParts parts;
  // The chunks begin after "RIFF", the four-byte size and "WAVE". The RIFF size itself is not
  // consulted; the real length of `wav` bounds the walk.
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    const std::string_view id = wav.substr(at, 4);
    const std::uint32_t size = read_u32(wav, at + 4);
    if (id == "fmt " && at + 8 + 16 <= wav.size()) parts.format = std::string(wav.substr(at + 8, 16));
    if (id == "data") {
      // The stated size is cut to the bytes present: a chunk that claims 1000 bytes where 600 are
      // left yields 600.
      parts.data = wav.substr(at + 8, std::min<std::size_t>(size, wav.size() - at - 8));
      // The format has to come before the data, because the walk ends at the first data chunk and
      // a later format would not be seen.
      if (parts.format.empty()) return std::nullopt;
      return parts;
    }
    // Chunks are padded to an even length and the pad byte is not in the size: a chunk of 5 bytes
    // at offset 12 leads on to 12 + 8 + 5 + 1 = 26.
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// `speech` repeated until the take lasts `seconds`, written as a plain WAV at `target`.
support::Result<> write_long_take(const fs::path& speech, double seconds, const fs::path& target) {
  std::string bytes;
  {
    std::FILE* file = std::fopen(speech.c_str(), "rb");
    if (file == nullptr) return std::unexpected("the speech could not be read: " + speech.string());
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, got);
    std::fclose(file);
  }
  auto parts = wav_parts(bytes);
  if (!parts || parts->data.empty()) return std::unexpected(std::string("the speech is no WAV"));
  // Offset 8 of the format holds the bytes per second. At 44100 of them, 2.5 seconds ask for
  // 110250 bytes, and clearing the low two bits gives 110248, so the cut below falls between whole
  // 16-bit frames, mono or stereo.
  const std::uint32_t byte_rate = read_u32(parts->format, 8);
  const auto wanted = static_cast<std::size_t>(seconds * byte_rate) & ~std::size_t{3};
  std::string data;
  while (data.size() < wanted) data.append(parts->data);
  // Whole copies usually overshoot, so the last one is cut where the length is reached, even in
  // the middle of a word. Speech longer than `seconds` is shortened in the same way.
  data.resize(wanted);
  auto u32 = [](std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of format chunk and 8 of data
  // header make the 36, then the data. The format chunk is stated as 16 bytes because wav_parts()
  // keeps just that many.
  const std::string wav = "RIFF" + u32(static_cast<std::uint32_t>(36 + data.size())) + "WAVEfmt " + u32(16) +
                          parts->format + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
  std::FILE* out = std::fopen(target.c_str(), "wb");
  if (out == nullptr) return std::unexpected("the take could not be written: " + target.string());
  const bool whole = std::fwrite(wav.data(), 1, wav.size(), out) == wav.size();
  // fclose() writes out what is still buffered, so a full disk may show only here. It stands first
  // in the condition so that the file is closed after a short write too.
  if (std::fclose(out) != 0 || !whole) return std::unexpected("the take could not be written: " + target.string());
  return {};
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
      // Shutting a socket down wakes the relay that is blocked in poll(). The descriptors are not
      // closed here, as each relay closes its own pair. shut() has already joined the accepter, so
      // no new relay can appear.
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
      // The handles are taken out so that the joins run without the mutex, which each relay still
      // needs for its own cleanup.
      relays.swap(relays_);
    }
    for (auto& relay : relays) (void)relay.join();
  }
  RecogniserDoor(const RecogniserDoor&) = delete;
  RecogniserDoor& operator=(const RecogniserDoor&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // port_ is 0 before the first bind and -1 after a failed one. It keeps its number through
  // shut(), so this says that the door has a port, not that it is open.
  bool ok() const { return port_ > 0; }

  void open() {
    if (listener_ >= 0) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On the first open() port_ is 0 and the kernel picks a free port, read back below with
    // getsockname(). Later calls ask for that same number, which keeps endpoint() unchanged for
    // the running program.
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
    // The descriptor goes in by value, so the accepting thread does not read listener_, which the
    // caller's thread changes.
    accepter_ = support::spawn_thread("road-door", [this, fd] { accept_all(fd); });
  }

  // Nothing listens on the port until open() again.
  void shut() {
    // The shutdown makes the blocked accept4() fail and its thread end. The join comes before the
    // close, so the descriptor's number cannot be reused while that thread still accepts on it.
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
      // Any failure ends the accepting thread; the one shut() provokes is its regular way out.
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      live_.push_back(client);
      relays_.push_back(support::spawn_thread("road-relay", [this, client] { relay(client); }));
    }
  }

  // Carries one connection's bytes both ways on a single thread. The endpoint is https, and the
  // encrypted bytes pass through unread, so the TLS session runs between the program and the fake
  // recogniser. If the recogniser cannot be reached, the client is just closed.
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
          // poll() reports hang-ups and errors without being asked. They must lead to a read as
          // well, or the loop would spin on an end that has gone.
          if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
          // ends[1 - i] is the opposite side. The end of input on either side stops both
          // directions, so a half-closed connection is not kept up. MSG_NOSIGNAL turns a send to a
          // closed peer into an error instead of a SIGPIPE that would end the test process.
          open = got > 0 && ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
        }
      }
    }
    // Both descriptors leave live_ and are closed under one lock, so the destructor cannot shut
    // down a number that was closed here and given out again. After a failed connect the server
    // was not listed, and erasing it does nothing.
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
  // Handles of relays that have ended stay here too, until the destructor joins them.
  std::vector<support::ThreadHandle> relays_;
};

// What the program logs on its standard error, drained as it comes so the program never waits
// on a full pipe, and waited on line by line.
class ProgramLog {
 public:
  // How long the drain waits for the program to write or end; the program ends long before.
  static constexpr auto kDrainBound = std::chrono::minutes(30);

  // The thread keeps a reference to the pipe, so the pipe's owner must outlive the drain:
  // stop_program() joins the log before it lets go of the program.
  void follow(process::PipeReader& pipe) {
    drain_ = support::spawn_thread("road-log", [this, &pipe] {
      for (;;) {
        // The read happens before the mutex is taken, so text() and wait_for() are not held up
        // while the program is silent.
        auto more = pipe.read_some(8192, support::real_clock()->now() + kDrainBound);
        std::lock_guard lock(mutex_);
        // An empty read means the program's end of the pipe is closed; an error, such as the bound
        // running out, ends the drain as well.
        if (!more || more->empty()) break;
        text_ += *more;
        grown_.notify_all();
      }
    });
  }
  // Once the program has ended.
  void join() {
    // Does nothing when no program was followed or the drain has been joined already.
    if (drain_.joinable()) (void)drain_.join();
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Whether `needle` was logged past `from` within the guard.
  bool wait_for(std::string_view needle, std::size_t from) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so a line logged before the call counts.
    // `from` is an offset into text(): taking the text's length before an action leaves out older
    // lines. Each search starts at `from` again, so a needle split over two reads is still found.
    return grown_.wait_for(lock, kRoadGuard, [&] { return text_.find(needle, from) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::string text_;
  support::ThreadHandle drain_;
};

}  // namespace

// The pointer leads into this request's own parts and is valid as long as they are. Of several
// parts with the same name the first is returned.
const BackendRequest::Part* BackendRequest::part(std::string_view name) const {
  for (const Part& candidate : parts) {
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

// Reads the data as 16-bit mono: 32000 bytes at a rate of 16000 are 16000 samples, thus one
// second. The channel count is not looked at, so a stereo take would come out twice as long.
std::optional<WavLevel> wav_level(std::string_view wav) {
  auto parts = wav_parts(wav);
  if (!parts) return std::nullopt;
  const std::uint32_t rate = read_u32(parts->format, 4);
  WavLevel level;
  for (std::size_t i = 0; i + 1 < parts->data.size(); i += 2) {
    std::int16_t sample = 0;
    std::memcpy(&sample, parts->data.data() + i, 2);
    // The sample becomes a double before abs(), so -32768 gives exactly 1.0 instead of overflowing
    // 16 bits; 16384 gives 0.5.
    level.peak = std::max(level.peak, std::abs(static_cast<double>(sample)) / 32768.0);
  }
  if (rate > 0) level.seconds = static_cast<double>(parts->data.size() / 2) / rate;
  return level;
}

struct DictationRoad::State {
  // `cloud` takes its key from `options`, which works because `options` is declared first: members
  // are initialised in the order of their declaration.
  explicit State(RoadOptions given) : options(std::move(given)), cloud(options.cloud_key) {}

  RoadOptions options;
  hesk::app::testing::TempHome home;
  std::unique_ptr<test_pulse::PulseServer> pulse;
  test_cloud_asr::FakeCloudAsr cloud;
  std::unique_ptr<RecogniserDoor> door;
  std::optional<process::Child> program;
  ProgramLog log;
  std::string pending;
  // Zero until the backend has named its port, which is what start_program() waits on.
  int backend_port = 0;
  // This, the origin, the token and the stream are filled in only without the real desktop, so
  // invoke() and call() have nowhere to go when it is used.
  std::uint16_t bridge_port = 0;
  std::string origin;
  std::string token;
  std::unique_ptr<bt::StreamClient> stream;
  // Each message next_event() took from the stream, including those it passed over, for
  // heard_text().
  std::vector<std::string> heard;

  fs::path take_wav() const { return home.path() / "take.wav"; }
  fs::path saved_audio_dir() const { return home.path() / "data" / "Glossmere" / "audio"; }

  process::Command sound_tool(const std::string& tool, const std::vector<std::string>& arguments) const {
    // The cleared environment and a home inside the server's folder keep the user's own sound
    // settings away from the tool. The lookup is dereferenced, so unavailable_reason() must have
    // found the tool first.
    process::Command command(on_path(tool)->string());
    command.arg("--server=" + pulse->address())
        .args(arguments)
        .env_clear()
        .env("HOME", pulse->folder().string())
        .env("XDG_CONFIG_HOME", (pulse->folder() / "config").string());
    return command;
  }

  // Failures come back as JSON strings, not errors: "no answer" when the exchange failed, the raw
  // body when it does not parse. Callers look for an "ok" member and print the rest with dump().
  Value post(const std::string& path, const Value& body) {
    auto answer = bt::exchange(bridge_port, bt::bridge_request(origin, token, path, body.dump()));
    if (!answer) return Value("no answer");
    auto parsed = Value::parse(answer->body);
    return parsed ? *parsed : Value(answer->body);
  }

  support::http::HttpClient control_client() const {
    support::http::RequestOptions request_options;
    request_options.timeout = 20s;
    return support::http::HttpClient(
        {support::real_clock(), std::make_shared<const support::Env>(support::Env::hermetic())}, request_options);
  }
  std::string backend_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(backend_port) + std::string(path);
  }
};

namespace {

// One desktop for every road of the process (AtspiSession::shared), and one reader of it. Ended
// with the process.
test_atspi::AtspiSession* shared_desktop = nullptr;
RealDesktop* shared_real_desktop = nullptr;
hesk::paster::UiaWorker* field_reader = nullptr;
// Like the worker, this is made with new and not deleted, so no static destructor takes the reader
// down while the process exits.
std::shared_ptr<hesk::platform::AtspiAccessibility>* reader_backend = nullptr;

// The first call decides for the whole process: once shared_desktop is set, `real` is not looked
// at again.
support::Result<> shared_desktop_ready(bool real) {
  if (shared_desktop) return {};
  test_atspi::AtspiSession* desktop = nullptr;
  if (real) {
    TRY_ASSIGN(shared_real_desktop, RealDesktop::shared());
    desktop = &shared_real_desktop->session();
  } else {
    TRY_ASSIGN(desktop, test_atspi::AtspiSession::shared());
  }
  // This process reads the field back over the same accessibility bus; on the real desktop in
  // the window its window manager has in front, as the program does (a browser keeps its
  // window's active state on the bus after it went to the back).
  hesk::platform::AtspiOptions reading;
  if (real) {
    TRY_ASSIGN(reading.windows,
               hesk::platform::x11::X11ForegroundWindow::open(shared_real_desktop->screen().display()));
  }
  TRY_ASSIGN(auto reader, hesk::platform::AtspiAccessibility::start(std::move(reading), support::real_clock()));
  // Set only after the reader has started, so a failure above leaves the pointer null and the next
  // road tries again.
  shared_desktop = desktop;
  // Copied here before the next statement moves `reader` into the worker: focused_text_of_when()
  // needs the same backend to nudge an application.
  reader_backend = new std::shared_ptr<hesk::platform::AtspiAccessibility>(reader);
  field_reader = new hesk::paster::UiaWorker(std::move(reader), support::real_clock());
  return {};
}

// The focused field of process `pid` once it reads `expected`, or what it read last when the
// guard ran out.
std::optional<std::string> focused_text_when(std::uint32_t pid, std::string_view expected) {
  const auto until = std::chrono::steady_clock::now() + kRoadGuard;
  std::optional<std::string> text;
  // Reads at least once. A field that could not be read gives no value, which differs from any
  // expected text, so it is tried again. The guard is checked between reads, so the last one may
  // run past it.
  do {
    text = field_reader->uia_read_focused(false, pid, 900ms);
  } while (text != expected && std::chrono::steady_clock::now() < until);
  return text;
}

}  // namespace

std::optional<std::string> DictationRoad::unavailable_reason() {
  for (auto reason : {test_atspi::AtspiSession::unavailable_reason(), test_pulse::PulseServer::unavailable_reason()}) {
    if (reason) return reason;
  }
  // The tools prepare() and the playing of a take run; their paths are dereferenced there without
  // another check.
  for (const char* tool : {"espeak-ng", "paplay", "pactl"}) {
    if (!on_path(tool)) return std::string(tool) + " is not installed (scripts/install-deps)";
  }
  return std::nullopt;
}

DictationRoad::DictationRoad(RoadOptions options) : state_(std::make_unique<State>(std::move(options))) {}

DictationRoad::~DictationRoad() {
  (void)stop_program();
  // The program has ended by now. The stream and then the door follow, while `cloud`, which the
  // door's relays are connected to, is still alive.
  state_->stream.reset();
  state_->door.reset();
}

support::Result<> DictationRoad::prepare() {
  State& s = *state_;
  TRY(shared_desktop_ready(s.options.real_desktop));
  // The desktop outlives a single road, so the field may still hold an earlier road's text; it is
  // emptied and given the focus again.
  for (const std::string line : {"set entry ", "focus entry"}) TRY(shared_desktop->command(line));
  // The announcement belongs to the shared desktop as well, and the program makes its own while it
  // runs. Both branches start the road without one left over from before.
  if (shared_real_desktop) {
    TRY(shared_real_desktop->leave_accessibility_unannounced());
  } else {
    TRY(shared_desktop->set_assistive_technology_announced(false));
  }

  test_pulse::PulseServerOptions sound;
  // A second microphone beside the one that carries the speech. Because there are two, the default
  // source is set by name below.
  sound.sources = {test_pulse::TestSource{"quiet_mic", "Quiet Microphone", std::nullopt}};
  TRY_ASSIGN(s.pulse, test_pulse::PulseServer::start(sound));
  // The microphone: what is played into a null sink, as a source of its own (a monitor is no
  // microphone to the program).
  for (const std::vector<std::string>& line : {
           // The order matters: the remapped source names the sink's monitor as its master, so the
           // sink must be there first, and the source must exist before it can become the default.
           std::vector<std::string>{"load-module", "module-null-sink", "sink_name=speech_in", "rate=16000",
                                    "channels=1", "format=s16le"},
           std::vector<std::string>{"load-module", "module-remap-source", "master=speech_in.monitor",
                                    "source_name=speech_mic", "source_properties=device.description=SpeechMic"},
           std::vector<std::string>{"set-default-source", "speech_mic"},
       }) {
    if (auto done = run_tool(s.sound_tool("pactl", line)); !done) {
      return std::unexpected(done.error() + "\n" + s.pulse->log());
    }
  }
  // Without a take length the speech is written directly as the take. Otherwise it gets a file of
  // its own, from which write_long_take() makes the take by repeating or cutting it.
  const fs::path speech = s.options.take_seconds > 0 ? s.home.path() / "speech.wav" : s.take_wav();
  TRY(run_tool(
      process::Command(on_path("espeak-ng")->string()).args({"-w", speech.string(), s.options.spoken}).env_clear()));
  if (s.options.take_seconds > 0) TRY(write_long_take(speech, s.options.take_seconds, s.take_wav()));

  s.cloud.answer_transcript(s.options.transcript, "en", 1500.0f);
  const std::string endpoint = s.cloud.endpoint();
  // The door needs just the port, the digits after the endpoint's last colon: one ending in
  // ":40123" gives 40123.
  s.door = std::make_unique<RecogniserDoor>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  if (!s.door->ok()) return std::unexpected(std::string("the recogniser's door did not open"));
  // The fake is installed under the backend's name in the temporary home. The program starts it as
  // its own child, so this road learns the port only from the output.
  const fs::path backend = s.home.path() / "target" / "debug" / "tolvane-backend";
  std::error_code error;
  fs::create_directories(backend.parent_path(), error);
  fs::copy_file(TOLVANE_FAKE_BACKEND_PATH, backend, fs::copy_options::overwrite_existing, error);
  // One check covers both calls above: copy_file() overwrites the first error, but without the
  // folder the copy fails too.
  if (error) return std::unexpected("the fake backend could not be installed: " + error.message());
  fs::permissions(backend, fs::perms::owner_all, fs::perm_options::replace, error);
  // The key is put in the user's settings file, and start_program() then leaves DEEPINFRA_API_KEY
  // out of what it sets, so that a test can see the file being used.
  if (s.options.cloud_key_in_home_env_file) {
    const fs::path settings = s.home.path() / "Glossmere" / ".env";
    fs::create_directories(settings.parent_path(), error);
    std::ofstream(settings) << "DEEPINFRA_API_KEY=" << s.options.cloud_key << "\n";
    // Sets mode 0644 whatever the umask of the test run. If the stream could not create the file,
    // this call fails and its error is the one reported.
    fs::permissions(settings,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace, error);
    if (error) return std::unexpected("the user's .env file could not be written: " + error.message());
  }
  return {};
}

support::Result<> DictationRoad::start_program(std::initializer_list<std::string_view> events,
                                               const std::string& polish_body) {
  State& s = *state_;
  // Port 0 asks for any free port, so roads do not collide; the real number is read later from the
  // address the program prints.
  std::vector<std::string> arguments = {"--port", "0"};
  // Started at login by its autostart entry, as on a user's desktop: its main window stays
  // hidden and the focus with the user's window.
  if (s.options.real_desktop) arguments.push_back("--tolvane-autostart");
  process::Command command = hesk::app::testing::program(s.home.path(), arguments);
  // A runtime folder has to be accessible to its owner alone, hence the exact mode instead of what
  // the umask would leave.
  fs::create_directories(s.home.path() / "runtime");
  fs::permissions(s.home.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // Points the program at the test's own display, buses and sound server. The recogniser's address
  // is the door's, not the fake's, so that shut_recogniser() can cut the connection, and the CA
  // file lets the TLS client accept the fake's certificate.
  command.env("DISPLAY", shared_desktop->display())
      .env("DBUS_SESSION_BUS_ADDRESS", shared_desktop->session_bus())
      .env("AT_SPI_BUS_ADDRESS", shared_desktop->accessibility_bus())
      .env("PULSE_SERVER", s.pulse->address())
      .env("TOLVANE_DEEPINFRA_BASE_URL", s.door->endpoint())
      .env("TOLVANE_DEEPINFRA_CA_FILE", s.cloud.ca_file())
      .env("TOLVANE_DICTATION_RELEASE_TAIL_MS", "0")
      .env("FAKE_BACKEND_CONTROL_TOKEN", s.options.control_token)
      .stderr_mode(process::Stdio::Piped);
  if (s.options.real_desktop) {
    // The desktop's settings are dconf's, whose database and change notes the session keeps; the
    // pill's states are in its debug lines.
    for (const auto& [name, value] : shared_desktop->environment()) {
      // Just these three are handed over from the session's environment; its other variables are
      // left out.
      if (name == "GSETTINGS_BACKEND" || name == "XDG_CONFIG_HOME" || name == "XDG_RUNTIME_DIR")
        command.env(name, value);
    }
    command.env("GDK_BACKEND", "x11")
        .env("SPDLOG_LEVEL", "info,hesk_desktop=debug,hesk_hotkey=debug,hesk_paster=debug");
  } else {
    // No compositor in the runtime folder, so the windows are served to a browser.
    command.env("XDG_RUNTIME_DIR", (s.home.path() / "runtime").string())
        .env("GDK_BACKEND", "wayland")
        .env("GSETTINGS_BACKEND", "memory");
  }
  if (!s.options.cloud_key_in_home_env_file) command.env("DEEPINFRA_API_KEY", s.options.cloud_key);
  TRY_ASSIGN(s.program, process::spawn(command));
  // Followed before the wait for the first lines, so the pipe cannot fill up and the error below
  // can quote what was logged.
  s.log.follow(*s.program->stderr_pipe());

  // The program names its main window's address (on the real desktop: that its pill is there);
  // the backend it started (on its standard output) names its port.
  std::string window_line;
  const std::regex line_form("^(main http://|status-bar window on the desktop$|listening on 127\\.0\\.0\\.1:)");
  // The program and its backend write to the same output in no fixed order, so the loop runs until
  // it has seen a line from each.
  while (window_line.empty() || s.backend_port == 0) {
    auto line = hesk::app::testing::line_matching(*s.program->stdout_pipe(), s.pending, line_form, kRoadGuard);
    if (!line) return std::unexpected("the program or its backend did not start\n" + log_text());
    if (line->starts_with("main ") || line->starts_with("status-bar ")) {
      window_line = *line;
    } else {
      s.backend_port = std::stoi(line->substr(line->rfind(':') + 1));
    }
  }
  if (s.options.real_desktop) {
    // Its main window opens for a moment before the program hides it; the user's field is
    // active again once it has.
    if (!s.log.wait_for("[main] launch-at-login startup", 0)) {
      return std::unexpected("the program never hid its main window\n" + log_text());
    }
    test_xserver::NestedDesktop& screen = shared_real_desktop->screen();
    TRY(screen.activate(shared_desktop->app_pid()));
    // The field's window hears of its activation a moment after the window manager tells it;
    // each try is a round trip to the application.
    const auto until = std::chrono::steady_clock::now() + kRoadGuard;
    auto focused = shared_desktop->command("focus entry");
    while (!focused && std::chrono::steady_clock::now() < until) focused = shared_desktop->command("focus entry");
    // Carries the outcome of the last try, whether the loop ended because the field took the focus
    // or because the guard ran out.
    TRY(focused);
    // On the real desktop the pages stay the program's own: the test opens neither page nor
    // stream, and `events` goes unused.
    return script_polish(200, polish_body);
  }
  // Cuts off the five characters of "main " and leaves the address.
  const std::string main_address = window_line.substr(5);
  std::smatch port_match;
  if (!std::regex_search(main_address, port_match, std::regex(R"(^http://[^/]*:(\d+)/)"))) {
    return std::unexpected("no port in the main address " + main_address);
  }
  s.bridge_port = static_cast<std::uint16_t>(std::stoi(port_match[1]));
  auto opened = bt::open_address(s.bridge_port, main_address);
  if (!opened || !opened->meta) return std::unexpected(std::string("the main page is not served"));
  s.origin = opened->origin;
  s.token = std::string((*opened->meta)["token"].as_string().value_or(""));

  // The stream must be open before the listeners are registered, because each registration names
  // the stream's id.
  s.stream = std::make_unique<bt::StreamClient>(s.bridge_port);
  if (!s.stream->open(
          bt::request_text(bt::bridge_request(s.origin, s.token, "/__bridge/events", "{}"), bt::host_of(s.origin)))) {
    return std::unexpected(std::string("the page's event stream did not open"));
  }
  // Registered before this method returns, so the events of the first take already find their
  // listeners.
  for (std::string_view event : events) {
    Value listened = call("event:listen", Object{{"event", std::string(event)}, {"stream", Value(s.stream->id())}});
    if (!listened.find("ok")) return std::unexpected("no listener for " + std::string(event) + ": " + listened.dump());
  }
  return script_polish(200, polish_body);
}

bool DictationRoad::stop_program() {
  State& s = *state_;
  // Lets the destructor call this after a test has stopped the program itself; the second call
  // returns false.
  if (!s.program) return false;
  (void)s.program->terminate();
  auto ended = s.program->wait_until(support::real_clock()->now() + kRoadGuard);
  // A program that outlasts the guard is killed along with its child processes, so the fake
  // backend does not stay behind.
  if (!ended) (void)s.program->kill_tree();
  // Between the program's end and the reset: the drain finishes when the pipe closes, and the pipe
  // belongs to the program that the reset destroys.
  s.log.join();
  s.program.reset();
  // True only for a program that ended within the guard and with a success status, so a test can
  // assert an orderly exit.
  return ended && ended->success();
}

Value DictationRoad::invoke(const std::string& command, Value args) {
  return state_->post("/__bridge/invoke", Object{{"command", command}, {"args", std::move(args)}});
}

Value DictationRoad::call(const std::string& operation, Value args) {
  return state_->post("/__bridge/call", Object{{"operation", operation}, {"args", std::move(args)}});
}

std::string DictationRoad::event_name(const Value& message) {
  return std::string(message["event"].as_string().value_or(""));
}

std::optional<Value> DictationRoad::next_event(std::initializer_list<std::string_view> names) {
  State& s = *state_;
  if (!s.stream) return std::nullopt;  // a real desktop's pages are the program's own
  const auto until = std::chrono::steady_clock::now() + kRoadGuard;
  while (std::chrono::steady_clock::now() < until) {
    // Each wait gets what is left of the guard, so a run of other events cannot stretch the total.
    auto message = s.stream->next_message(until - std::chrono::steady_clock::now());
    if (!message) return std::nullopt;
    // Kept before the names are compared, so heard_text() shows the skipped messages too. A
    // skipped message is consumed: a later call will not return it, so events have to be asked for
    // in the order they come.
    s.heard.push_back(message->dump());
    const std::string_view event = (*message)["event"].as_string().value_or("");
    for (std::string_view name : names) {
      if (event == name) return message;
    }
  }
  return std::nullopt;
}

std::string DictationRoad::heard_text() const {
  std::string out;
  for (const std::string& event : state_->heard) out += event + "\n";
  return out;
}

std::string DictationRoad::log_text() const { return state_->log.text(); }

bool DictationRoad::log_wait_for(std::string_view needle, std::size_t from) {
  return state_->log.wait_for(needle, from);
}

support::Result<> DictationRoad::script_polish(int status, const std::string& body) {
  const State& s = *state_;
  // A 200 is answered as an event stream, the form polish_stream() builds; other statuses are sent
  // as JSON. The request goes to backend_port, so start_program() must have read that first.
  const std::string type = status == 200 ? "text/event-stream" : "application/json";
  auto reply = s.control_client().send(
      support::http::Request::put(s.backend_url("/__fake/answer"))
          .header("Authorization", "Bearer " + s.options.control_token)
          .json(Value(
              Object{{"route", "POST /v1/voice/polish"}, {"status", status}, {"body", body}, {"content_type", type}})));
  if (!reply || reply->status != 204) return std::unexpected(std::string("the polish answer could not be scripted"));
  return {};
}

std::vector<BackendRequest> DictationRoad::backend_requests(std::string_view method, std::string_view path_pattern) {
  const State& s = *state_;
  std::vector<BackendRequest> out;
  auto reply = s.control_client().send(support::http::Request::get(s.backend_url("/__fake/requests"))
                                           .header("Authorization", "Bearer " + s.options.control_token));
  // An empty list stands for a failed query as well as for no matching requests;
  // backend_requests_when() simply asks again.
  if (!reply || reply->status != 200) return out;
  auto list = Value::parse(reply->body);
  if (!list || !list->is_array()) return out;
  // Bodies arrive as hex, so that binary audio survives the JSON: "52494646" becomes "RIFF". A
  // single digit left at the end is dropped.
  auto unhex = [](std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
  };
  const std::regex pattern{std::string(path_pattern)};
  for (const Value& entry : *list->get_array()) {
    BackendRequest request;
    request.method = std::string(entry["method"].as_string().value_or(""));
    request.path = std::string(entry["path"].as_string().value_or(""));
    // The pattern must match the whole path: "/v1/voice" does not find "/v1/voice/polish". As it
    // is a regular expression, a literal dot needs escaping.
    if (request.method != method || !std::regex_match(request.path, pattern)) continue;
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

std::vector<BackendRequest> DictationRoad::backend_requests_when(std::string_view method, std::string_view path_pattern,
                                                                 std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + kRoadGuard;
  for (;;) {
    auto found = backend_requests(method, path_pattern);
    // Tested after the query, so there is at least one. When the guard runs out the result may
    // hold fewer than `count` requests, which the caller has to check.
    if (found.size() >= count || std::chrono::steady_clock::now() >= until) return found;
    std::this_thread::yield();
  }
}

std::optional<std::string> DictationRoad::field_text() {
  return field_reader->uia_read_focused(false, static_cast<std::uint32_t>(shared_desktop->app_pid()), 900ms);
}

std::optional<std::string> DictationRoad::field_text_when(std::string_view expected) {
  return focused_text_when(static_cast<std::uint32_t>(shared_desktop->app_pid()), expected);
}

std::optional<std::string> DictationRoad::focused_text_of_when(int pid, std::string_view expected) {
  // A browser builds the tree of its page only once an assistive technology asks it something;
  // the program's own announcement stands while it runs, so this asks without writing it.
  (*reader_backend)->nudge_accessibility(static_cast<std::uint32_t>(pid));
  return focused_text_when(static_cast<std::uint32_t>(pid), expected);
}

support::Result<> DictationRoad::unplug_microphones() {
  // The speech microphone remaps a monitor, the quiet one is a null source of the server's own.
  for (const char* module : {"module-remap-source", "module-null-source"}) {
    // Given a name instead of an index, pactl unloads every module of that name, so the indexes
    // from loading need not be kept. The null sink stays loaded.
    TRY(run_tool(state_->sound_tool("pactl", {"unload-module", module})));
  }
  return {};
}

// Returns once the take has been stopped, not once its text is typed; wait for that with an event
// or field_text_when().
support::Result<> DictationRoad::dictate() {
  TRY(start_take());
  TRY(play_take());
  return stop_take();
}

support::Result<> DictationRoad::start_take() {
  Value started = invoke("toggle_recording");
  if (!started.find("ok")) return std::unexpected("the take did not start: " + started.dump() + "\n" + log_text());
  // Waiting for the state to change keeps play_take() from starting before the program has
  // reacted, which could lose the first words. It needs the event stream, so this works only
  // without the real desktop.
  if (!next_event({"app-state"})) return std::unexpected("the take's state was not heard\n" + heard_text());
  return {};
}

support::Result<> DictationRoad::play_take() {
  // paplay ends when the sound has been played in real time, so a long take's length is added to
  // its deadline. With take_seconds at 0 the spoken text has to fit into the guard alone.
  const auto take = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(state_->options.take_seconds));
  TRY(run_tool(state_->sound_tool("paplay", {"--device=speech_in", state_->take_wav().string()}), take));
  return {};
}

support::Result<> DictationRoad::stop_take() {
  // The same command starts and stops a take, so without a running one this would begin a new
  // take.
  Value stopped = invoke("toggle_recording");
  if (!stopped.find("ok")) return std::unexpected("the take did not stop: " + stopped.dump() + "\n" + log_text());
  return {};
}

std::string polish_stream(std::string_view transcript, const std::vector<std::string>& tokens, std::string_view name) {
  // Each event ends with an empty line, which is what separates events in a server-sent stream.
  std::string stream = "event: status\ndata: {\"phase\":\"polishing\"}\n\n";
  std::string polished;
  for (const std::string& token : tokens) {
    // Dumped as JSON, a line break inside a token becomes an escape and cannot break the data line
    // apart.
    stream += "event: token\ndata: " + Value(Object{{"token", token}}).dump() + "\n\n";
    polished += token;
  }
  // The closing event repeats the tokens joined together: "Hel" and "lo" give "Hello" as
  // `polished`. A `name` of "one" gives the ids "rec-one" and "aud-one".
  const Value done = Object{{"recording_id", "rec-" + std::string(name)},
                            {"transcript", std::string(transcript)},
                            {"polished", polished},
                            {"model_used", "polish-small"},
                            {"confidence", 1},
                            {"audio_id", "aud-" + std::string(name)},
                            {"latency_ms", Object{{"transcribe", 1}, {"polish", 2}, {"total", 3}}}};
  return stream + "event: done\ndata: " + done.dump() + "\n\n";
}

std::vector<std::string> DictationRoad::saved_recordings() const {
  std::vector<std::string> ids;
  std::error_code error;
  // With the error code, a folder that does not exist yet gives an empty range instead of an
  // exception, so no recordings are listed. The ids come in the folder's own order, unsorted.
  for (const auto& entry : fs::directory_iterator(state_->saved_audio_dir(), error)) {
    if (entry.path().extension() == ".wav") ids.push_back(entry.path().stem().string());
  }
  return ids;
}

// Valid only after prepare() has made the shared desktop.
test_atspi::AtspiSession& DictationRoad::desktop() { return *shared_desktop; }
// Null unless the process runs on the real desktop.
RealDesktop* DictationRoad::real_desktop() { return shared_real_desktop; }
int DictationRoad::program_pid() const { return state_->program ? state_->program->pid() : 0; }
test_cloud_asr::FakeCloudAsr& DictationRoad::cloud() { return state_->cloud; }

std::string DictationRoad::recogniser_address() const { return state_->door ? state_->door->endpoint() : ""; }

// Refuses new connections only; those already relayed go on until one of their ends closes.
void DictationRoad::shut_recogniser() { state_->door->shut(); }

support::Result<> DictationRoad::open_recogniser() {
  // Does nothing if the door is open; otherwise it binds the old port again, which can fail if
  // another process has taken it meanwhile.
  state_->door->open();
  if (!state_->door->ok()) return std::unexpected(std::string("the recogniser's door did not open again"));
  return {};
}

}  // namespace test_road
