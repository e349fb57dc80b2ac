// The real program on a machine with nothing set up: no display, sound server, accessibility
// bus, keys, models, backend executable or diagnostics address. Each missing piece is said in one
// line, and the windows are served all the same.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "desktop/app/desktop_app.h"
#include "desktop/app/tests/program_process.h"
#include "desktop/bridge/testing/loopback_client.h"

namespace hesk::app {
namespace {

using namespace std::chrono_literals;
namespace process = support::process;

// Runs the real program as a child process in a temporary home and judges it only from outside:
// its printed addresses, its loopback pages and events, its standard error, its exit status and
// the files it leaves. The tests that start it fully wait for an address line on standard output
// before going on, and end it with a termination request. Port 0 is passed, so the port in use has
// to be read back from the printed address. This bound limits each wait separately, not a whole
// test.
constexpr auto kFreshStartBound = 30s;  // failure guard for a real process

// Counts lines, not occurrences: the comparison adds 0 or 1 per line, so a needle found twice in
// one line counts once. For "a a", "b", "a" and the needle "a" the result is 2.
std::size_t lines_containing(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

TEST(FreshMachine, EveryMissingPieceIsOneLineAndTheWindowsAreStillServed) {
  testing::TempHome home;
  process::Command command = testing::program(home.path(), {"--port", "0"});
  // Standard error must be piped before the spawn, since the log lines checked below are taken
  // from the collected output.
  command.stderr_mode(process::Stdio::Piped);
  auto child = process::spawn(command);
  ASSERT_TRUE(child) << child.error();
  // One buffer goes to both line_matching calls, because the two addresses come from the same
  // pipe.
  std::string pending;
  auto main_line =
      testing::line_matching(*child->stdout_pipe(), pending, std::regex("^main http://"), kFreshStartBound);
  ASSERT_TRUE(main_line) << "no address printed";
  ASSERT_TRUE(
      testing::line_matching(*child->stdout_pipe(), pending, std::regex("^meeting-pill http://"), kFreshStartBound));

  std::string address = main_line->substr(main_line->find(' ') + 1);
  std::smatch port;
  // The host must be "t-" with exactly 16 lowercase hex digits under localhost; the only capture
  // group is the port.
  ASSERT_TRUE(std::regex_search(address, port, std::regex(R"(^http://t-[0-9a-f]{16}\.localhost:(\d+)/)")));
  auto opened = bridge::testing::open_address(static_cast<std::uint16_t>(std::stoi(port[1])), address);
  EXPECT_TRUE(opened && opened->meta) << "the main window's page is not served";

  ASSERT_TRUE(child->terminate());
  auto output = child->output_until(support::real_clock()->now() + kFreshStartBound);
  ASSERT_TRUE(output) << "the program did not end on SIGTERM";
  EXPECT_TRUE(output->status.success()) << output->status.display();
  const std::string& err = output->stderr_bytes;
  // These are searched for as parts of a line. Those ending in a colon and a space leave out the
  // reason that follows, which can differ between machines.
  for (const char* missing : {
           "[main] no diagnostics address",
           "[platform] no X display (DISPLAY is not set)",
           "[platform] no microphone host: ",
           "[platform] no accessibility service: ",
           "[stt] DEEPINFRA_API_KEY is not set",
           "[stt] no local speech model is installed",
           "[perm] Accessibility=false InputMonitoring=false",
       }) {
    // Exactly one: zero would mean the piece is missing silently, two that it is reported again.
    EXPECT_EQ(lines_containing(err, missing), 1u) << missing << "\n" << err;
  }
  EXPECT_EQ(lines_containing(err, "[main] hesk desktop starting — log file: " + home.log_file().string()), 1u) << err;
  // The backend is the one piece the program cannot do without; it goes on all the same, and the
  // watchdog keeps trying.
  // The meeting-recovery thread prewarms dictation, which names a missing cloud key at error level
  // when it gets there before the exit.
  const std::size_t prewarm_lines = lines_containing(err, "[dictation_stt] DeepInfra Whisper provider NOT ready");
  EXPECT_LE(prewarm_lines, 1u) << err;
  // The optional prewarm line is taken out before counting, so both timings pass: 2 error lines
  // with 1 prewarm line, or 1 with none, leave 1.
  EXPECT_EQ(lines_containing(err, " ERROR ") - prewarm_lines, 1u) << "a missing piece is not an error\n" << err;
  // Names the single error left by the count above, so any other error line fails the test.
  EXPECT_EQ(
      lines_containing(err, " ERROR hesk_desktop: [main] failed to spawn backend: tolvane-backend binary not found — "),
      1u)
      << err;
  // SIGTERM ended it through the exit sequence.
  EXPECT_EQ(lines_containing(err, "[main] shutdown cleanup complete — exiting process"), 1u) << err;
}

// A take started where there is no microphone: the page hears why in words it can act on, with
// the recorder's own words beside them.
TEST(FreshMachine, ATakeStartedWithoutAMicrophoneSaysWhyInWords) {
  namespace bt = bridge::testing;
  using support::json::Object;
  using support::json::Value;
  testing::TempHome home;
  process::Command command = testing::program(home.path(), {"--port", "0"});
  auto child = process::spawn(command);
  ASSERT_TRUE(child) << child.error();
  std::string pending;
  auto main_line =
      testing::line_matching(*child->stdout_pipe(), pending, std::regex("^main http://"), kFreshStartBound);
  ASSERT_TRUE(main_line) << "no address printed";
  const std::string address = main_line->substr(main_line->find(' ') + 1);
  std::smatch port_match;
  ASSERT_TRUE(std::regex_search(address, port_match, std::regex(R"(^http://[^/]*:(\d+)/)")));
  const auto port = static_cast<std::uint16_t>(std::stoi(port_match[1]));
  auto opened = bt::open_address(port, address);
  ASSERT_TRUE(opened && opened->meta) << "the main window's page is not served";
  const std::string token(std::as_const(*opened->meta)["token"].as_string().value_or(""));
  // Gives the parsed JSON answer, the raw body as a string if it does not parse, or "no answer" if
  // the exchange fails, so the assertion messages below show what came back.
  auto post = [&](const std::string& path, const Value& body) {
    auto answer = bt::exchange(port, bt::bridge_request(opened->origin, token, path, body.dump()));
    return answer ? Value::parse(answer->body).value_or(Value(answer->body)) : Value("no answer");
  };

  // The stream has to be open first, because the listen call names it by its id.
  bt::StreamClient stream(port);
  ASSERT_TRUE(stream.open(bt::request_text(bt::bridge_request(opened->origin, token, "/__bridge/events", "{}"),
                                           bt::host_of(opened->origin))));
  // Listening comes before the take is started; otherwise the error could be sent while nobody is
  // subscribed.
  Value listened =
      post("/__bridge/call", Object{{"operation", "event:listen"},
                                    {"args", Object{{"event", "voice-error"}, {"stream", Value(stream.id())}}}});
  ASSERT_TRUE(listened.find("ok")) << listened.dump();
  Value started = post("/__bridge/invoke", Object{{"command", "toggle_recording"}, {"args", Object{}}});
  // The command itself is answered with "ok" even without a microphone; the failure arrives
  // afterwards as an event.
  ASSERT_TRUE(started.find("ok")) << started.dump();
  // Only voice-error was subscribed to on this stream, so the next message is taken to be that
  // event.
  auto error = stream.next_message(kFreshStartBound);
  ASSERT_TRUE(error) << "no voice-error heard";
  const Value& payload = std::as_const(*error)["payload"];
  EXPECT_EQ(payload["message"].as_string(),
            "No microphone found — check that PulseAudio or PipeWire is running and a microphone is connected.")
      << error->dump();
  EXPECT_EQ(payload["raw_error"].as_string(), "no input device found") << error->dump();

  ASSERT_TRUE(child->terminate());
  EXPECT_TRUE(child->wait_until(support::real_clock()->now() + kFreshStartBound));
}

// Start at login chosen in the preferences: without a display too, the login session's
// autostart entry is written, not only a flag of this run.
TEST(FreshMachine, StartAtLoginWritesTheAutostartEntryWithoutADisplay) {
  testing::TempHome home;
  const auto prefs = home.path() / "data" / "Glossmere" / "desktop_prefs.json";
  // An output file stream does not create missing folders, so they are made first.
  std::filesystem::create_directories(prefs.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts.
  std::ofstream(prefs) << R"({"launch_at_login": true})";
  process::Command command = testing::program(home.path(), {"--port", "0"});
  command.stderr_mode(process::Stdio::Piped);
  auto child = process::spawn(command);
  ASSERT_TRUE(child) << child.error();
  std::string pending;
  ASSERT_TRUE(
      testing::line_matching(*child->stdout_pipe(), pending, std::regex("^meeting-pill http://"), kFreshStartBound));
  ASSERT_TRUE(child->terminate());
  auto output = child->output_until(support::real_clock()->now() + kFreshStartBound);
  ASSERT_TRUE(output) << "the program did not end on SIGTERM";
  const std::string& err = output->stderr_bytes;
  EXPECT_EQ(lines_containing(err, "[prefs] launch_at_login applied: true"), 1u) << err;
  std::vector<std::filesystem::path> entries;
  std::error_code error;
  // With the error code given, a missing folder yields an empty range instead of an exception, and
  // the size check below then fails with the program's log.
  for (const auto& entry : std::filesystem::directory_iterator(home.path() / "config" / "autostart", error)) {
    entries.push_back(entry.path());
  }
  // Must stop the test on failure, since entries[0] is read next.
  ASSERT_EQ(entries.size(), 1u) << err;
  EXPECT_EQ(entries[0].extension(), ".desktop");
  std::ifstream in(entries[0]);
  std::stringstream text;
  text << in.rdbuf();
  // Exec is the desktop-entry key that holds the command to run; without it the entry would start
  // nothing at login.
  EXPECT_NE(text.str().find("Exec="), std::string::npos) << text.str();
}

// No termination request is sent here: the program has to end by itself with success. The usage
// must be the whole of standard output, and an absent log file shows that normal start-up, which
// names that file in its first test above, was not reached.
TEST(FreshMachine, HelpPrintsTheUsageAndStartsNothing) {
  testing::TempHome home;
  process::Command command = testing::program(home.path(), {"--help"});
  command.stderr_mode(process::Stdio::Piped);
  auto child = process::spawn(command);
  ASSERT_TRUE(child) << child.error();
  auto output = child->output_until(support::real_clock()->now() + kFreshStartBound);
  ASSERT_TRUE(output) << "the program did not end after printing its usage";
  EXPECT_TRUE(output->status.success()) << output->status.display();
  EXPECT_EQ(output->stdout_bytes, kUsageText);
  EXPECT_EQ(output->stderr_bytes, "");
  EXPECT_FALSE(std::filesystem::exists(home.log_file())) << "the program started";
}

}  // namespace
}  // namespace hesk::app
