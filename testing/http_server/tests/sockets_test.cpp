/*
 * Runs two listener fixtures against real loopback connections: one port must refuse, the other
 * must accept, record and stay quiet. The silent case follows a single connection in order, from
 * the send through the recorded bytes to the end of the stream after stop().
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "testing/http_server/refused_port.h"
#include "testing/http_server/silent_listener.h"

namespace test_http {
namespace {

// A blocking TCP connection to 127.0.0.1:port; returns the fd, or -errno.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, because close() may overwrite errno.
    int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

TEST(RefusedPort, ConnectionIsRefused) {
  RefusedPort refused;
  ASSERT_GT(refused.port(), 0);
  EXPECT_EQ(connect_loopback(refused.port()), -ECONNREFUSED);
  EXPECT_EQ(refused.url("/x"), "http://127.0.0.1:" + std::to_string(refused.port()) + "/x");
}

TEST(SilentListener, KeepsWhatArrivesNeverAnswersAndClosesOnStop) {
  SilentListener silent;
  int fd = connect_loopback(silent.port());
  ASSERT_GE(fd, 0);
  const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // sizeof counts the terminating NUL, which is not part of the request, hence the minus one.
  ASSERT_EQ(::send(fd, request, sizeof(request) - 1, 0), static_cast<ssize_t>(sizeof(request) - 1));
  // The kernel can complete connect() from the backlog before the listener accepts, so the count
  // is read only after this wait.
  ASSERT_TRUE(silent.wait_accepted(1));
  EXPECT_EQ(silent.accepted(), 1u);
  // TCP may deliver the request in pieces; waiting for its last bytes lets the next check compare
  // the whole text.
  ASSERT_TRUE(silent.wait_received("Host: x\r\n\r\n"));
  EXPECT_EQ(silent.received(0), request);
  EXPECT_EQ(silent.received(1), "");

  pollfd readable{fd, POLLIN, 0};
  // With a zero timeout poll() returns at once, and 0 means that neither data nor an end of stream
  // is pending.
  EXPECT_EQ(::poll(&readable, 1, 0), 0) << "the listener wrote something";

  silent.stop();
  char byte;
  // Closed by stop(): end of stream or a reset (the request was never read), never data.
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

}  // namespace
}  // namespace test_http
