/*
 * Exercises the private PulseAudio server through its public interface and a raw Unix socket. One
 * test follows a server from start through kill to destruction, probing the socket before and
 * after; the other feeds start() options it must refuse and checks the error text. Both run behind
 * a fixture that first asks whether the server can run here at all.
 */
#include "testing/pulse/pulse_server.h"
#include "testing/system_parts/skip.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace test_pulse {
namespace {

// Whether a client can connect to the server's socket right now.
bool accepts_clients(const std::string& address) {
  // The address must begin with "unix:", which the calling test asserts before its first probe;
  // the rest is the socket path.
  const std::string path = address.substr(std::string("unix:").size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // The struct starts zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(where.sun_path, path.c_str(), sizeof(where.sun_path) - 1);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0;
  ::close(fd);
  return connected;
}

class PulseServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PulseServer::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  }
};

TEST_F(PulseServerTest, ServesOnAPrivateSocketUntilKilled) {
  auto server = PulseServer::start();
  ASSERT_TRUE(server) << server.error();
  // Address and folder are copied out because both are checked again after the server is killed or
  // destroyed.
  const std::string address = (*server)->address();
  const std::filesystem::path folder = (*server)->folder();
  ASSERT_TRUE(address.starts_with("unix:" + folder.string() + "/")) << address;
  EXPECT_TRUE(accepts_clients(address)) << (*server)->log();

  ASSERT_TRUE((*server)->kill());
  EXPECT_FALSE(accepts_clients(address));
  // Destroys the server object held in the result; its folder has to go with it, even though the
  // process was already killed.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(PulseServerTest, RefusesSourcesItCannotSetUp) {
  struct Case {
    const char* what;
    PulseServerOptions options;
    const char* expected;
    const char* also = "";
  };
  const Case cases[] = {
      {"no source", PulseServerOptions{{}, ""}, "at least one source"},
      {"name with a space", PulseServerOptions{{TestSource{"my mic", "Mic", 440}}, ""}, "unusable source name"},
      {"quote in the description", PulseServerOptions{{TestSource{"mic", "Mic \"A\"", 440}}, ""},
       "unusable source description"},
      // The server itself refuses this one, and its log says why.
      // The server itself refuses this one: its exit ends the start at once, with its log.
      {"rate the tone source refuses", PulseServerOptions{{TestSource{"mic", "Mic", 440, 0}}, ""},
       "the test PulseAudio server did not start:\n", "Failed to load module \"module-sine-source\""},
  };
  for (const Case& c : cases) {
    auto server = PulseServer::start(c.options);
    // Asserted, not expected: the lines below read error(), which needs a failed start.
    ASSERT_FALSE(server) << c.what;
    EXPECT_NE(server.error().find(c.expected), std::string::npos) << c.what << ": " << server.error();
    EXPECT_NE(server.error().find(c.also), std::string::npos) << c.what << ": " << server.error();
  }
}

}  // namespace
}  // namespace test_pulse
