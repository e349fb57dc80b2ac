// test-pulse-server: the private PulseAudio server of testing/pulse for tests written outside C++
// (the browser suite). It starts a server with a tone microphone and a sine playing into the null
// sink, prints "PULSE_SERVER=<address>" once the server accepts clients, and ends it when its own
// standard input closes, so a test that dies never leaves a server behind.
//
//   test-pulse-server [--mic-hz N] [--output-hz N]

#include <charconv>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "testing/pulse/pulse_server.h"

namespace {

std::optional<std::uint32_t> parse_hz(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 20000) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t mic_hz = 440;
  std::uint32_t output_hz = 660;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if ((flag != "--mic-hz" && flag != "--output-hz") || i + 1 == argc) {
      std::cerr << "usage: test-pulse-server [--mic-hz N] [--output-hz N]\n";
      return 2;
    }
    const std::optional<std::uint32_t> hz = parse_hz(argv[++i]);
    if (!hz) {
      std::cerr << "test-pulse-server: " << flag << " takes a frequency of 1 to 20000 Hz\n";
      return 2;
    }
    (flag == "--mic-hz" ? mic_hz : output_hz) = *hz;
  }
  if (std::optional<std::string> reason = test_pulse::PulseServer::unavailable_reason()) {
    std::cerr << "test-pulse-server: " << *reason << "\n";
    return 3;
  }
  test_pulse::PulseServerOptions options;
  options.sources = {test_pulse::TestSource{"tone_mic", "Test Tone Microphone", mic_hz}};
  options.output_tone_hz = output_hz;
  support::Result<std::unique_ptr<test_pulse::PulseServer>> server = test_pulse::PulseServer::start(options);
  if (!server) {
    std::cerr << "test-pulse-server: " << server.error() << "\n";
    return 1;
  }
  std::cout << "PULSE_SERVER=" << (*server)->address() << std::endl;
  // Held until the test lets go of our standard input.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
