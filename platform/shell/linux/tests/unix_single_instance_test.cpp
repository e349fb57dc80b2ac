// The single-instance socket: the first launch listens, a later one hands its launch over, a
// dead instance's socket is replaced, a wedged one cannot hold a launch past its limit, another
// user's peer is refused, the folder is private.
#include "platform/shell/linux/unix_single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/events/fake_main_thread.h"
#include "support/time/manual_clock.h"

namespace hesk::platform::linux_shell {
namespace {

// Real time allowed for waits on other threads. A passing test returns as soon as the awaited
// thing happens, so this bound is reached only on failure and can stay generous.
constexpr auto kRealBound = std::chrono::seconds(10);

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and not
    // a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "single-instance-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // program from inside a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A raw client of the instance socket, as any process of the user can be.
class RawPeer {
 public:
  explicit RawPeer(const std::filesystem::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    // The system completes a connect by queueing it at the listener, so connected() does not mean
    // the instance has accepted this peer yet. The result is kept for the test to assert, since
    // ASSERT macros cannot be used in a constructor.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Sends `bytes`, ends writing and reads the answer until the instance closes (bounded).
  std::string exchange(std::string_view bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd_, SHUT_WR);
    // Writing has ended by now, and that end is what marks the message as complete: read_peer
    // parses the text once recv returns 0. Without it the instance would hold the peer until its
    // deadline.
    return read_to_close();
  }

  std::string read_to_close() {
    std::string out;
    char buffer[256];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The bound applies to each wait for data, not to the whole answer. On a time-out the marker
      // is added to what has arrived, so a connection left open can never compare equal to "" or
      // "ok\n".
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kRealBound).count())) <= 0) {
        return out + "<no end>";
      }
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // An orderly end and a receive error such as a reset both count as the instance having
      // closed the connection.
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct Received {
  std::vector<std::string> arguments;
  std::string working_folder;
};

// Instances live in the test bodies, so their server threads are joined before the fixture's
// main_thread and received go.
class SingleInstanceTest : public ::testing::Test {
 protected:
  ClaimOptions options(std::vector<std::string> arguments, std::string cwd = "/home/user") {
    // The two nulls make claim fall back to the real clock and to accepting peers with this
    // process's effective uid. Tests replace one of them where they need control.
    return ClaimOptions{folder, std::move(arguments), std::move(cwd), nullptr, nullptr};
  }

  // Claims the folder, records launches in received and starts serving. It returns null when the
  // claim fails or is handed over to another instance, so callers must assert the result.
  std::shared_ptr<UnixSingleInstance> first(ClaimOptions o) {
    auto claimed = UnixSingleInstance::claim(std::move(o));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return.
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
    if (!claimed || !std::holds_alternative<std::shared_ptr<UnixSingleInstance>>(*claimed)) return nullptr;
    auto instance = std::get<std::shared_ptr<UnixSingleInstance>>(*claimed);
    instance->on_second_instance([this](const std::vector<std::string>& arguments, const std::string& cwd) {
      received.push_back({arguments, cwd});
    });
    instance->serve(main_thread);
    return instance;
  }

  TempDir temp;
  // Initialised from temp, so it must stay declared after it. Neither level exists at first, which
  // makes claim create the parent as well.
  std::filesystem::path folder = temp.path() / "Glossmere" / "instance";
  support::FakeMainThread main_thread;
  std::vector<Received> received;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsAndFolderToTheFirstOnItsMainThread) {
  auto running = first(options({"hesk_desktop"}));
  ASSERT_TRUE(running);

  // One process can play both launches because flock belongs to the open file, not to the process:
  // this claim opens the lock file anew and finds it taken. The call blocks until the server
  // thread has answered, without needing the main thread.
  auto second = UnixSingleInstance::claim(options({"hesk_desktop", "tolvane://auth?x=1", "ü"}, "/tmp/elsewhere"));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_EQ(std::get<HandedOver>(*second).failure, std::nullopt);

  // The instance sends its answer before it posts the launch, so claim can return while the queue
  // is still empty.
  ASSERT_TRUE(main_thread.wait_for_pending(1, kRealBound));
  EXPECT_TRUE(received.empty()) << "handlers run only on the main thread";
  EXPECT_EQ(main_thread.run_pending(), 1u);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].arguments, (std::vector<std::string>{"hesk_desktop", "tolvane://auth?x=1", "ü"}));
  EXPECT_EQ(received[0].working_folder, "/tmp/elsewhere");

  // The folder and the socket are the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(running->socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // When the first instance ends, the next launch becomes the running one.
  running.reset();
  // The reset joined the server thread, removed the socket and let go of the state that holds the
  // lock. A launch still queued would keep that state alive, and the lock with it, but the queue
  // was run above.
  auto next = UnixSingleInstance::claim(options({"hesk_desktop"}));
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<UnixSingleInstance>>(*next));
}

TEST_F(SingleInstanceTest, TheRunningInstancesReplyReachesTheSecondLaunch) {
  auto running = first(options({"hesk_desktop"}));
  ASSERT_TRUE(running);
  std::vector<std::vector<std::string>> asked;
  // Called on the server thread before the answer is sent. The test reads asked only after claim
  // has received that answer.
  running->set_reply([&](const std::vector<std::string>& arguments) {
    asked.push_back(arguments);
    return std::string("main http://t-0123456789abcdef.localhost:4711/index.html?launch=fresh\n");
  });
  auto second = UnixSingleInstance::claim(options({"hesk_desktop", "--again"}));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*second));
  const HandedOver& over = std::get<HandedOver>(*second);
  EXPECT_EQ(over.failure, std::nullopt);
  // On the wire the answer is "ok\n" followed by this text; hand_over checks for that first line
  // and strips it.
  EXPECT_EQ(over.reply, "main http://t-0123456789abcdef.localhost:4711/index.html?launch=fresh\n");
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"hesk_desktop", "--again"}}));
  ASSERT_TRUE(main_thread.wait_for_pending(1, kRealBound));
  main_thread.run_pending();
  EXPECT_EQ(received.size(), 1u) << "the launch is still handed over";
}

TEST_F(SingleInstanceTest, ASocketLeftByADeadInstanceIsReplaced) {
  ASSERT_TRUE(ensure_private_folder(folder));
  // A bound socket nobody listens on, as a killed instance leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / kInstanceSocketName).string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  // Nobody holds the lock, so claim wins it and unlinks the leftover file before binding. Without
  // the unlink, bind would fail because the path exists.
  auto running = first(options({"hesk_desktop"}));
  ASSERT_TRUE(running);
  auto second = UnixSingleInstance::claim(options({"hesk_desktop", "--again"}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  ASSERT_TRUE(main_thread.wait_for_pending(1, kRealBound));
  main_thread.run_pending();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].arguments.back(), "--again");
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsClosedUnread) {
  ClaimOptions o = options({"hesk_desktop"});
  std::vector<unsigned> asked;
  // Runs on the server thread as soon as the peer is accepted, before any of its bytes are read.
  o.accept_peer = [&](unsigned uid) {
    asked.push_back(uid);
    return false;  // as if the peer ran as somebody else
  };
  auto running = first(std::move(o));
  ASSERT_TRUE(running);

  auto second = UnixSingleInstance::claim(options({"hesk_desktop", "tolvane://auth?token=stolen"}));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*second)) << "a refused launch still does not run beside it";
  // The refusal can show up as a broken write, a reset or an end without "ok"; hand_over turns
  // each of these into the same text, so the timing does not matter.
  EXPECT_EQ(std::get<HandedOver>(*second).failure, "the running instance refused the launch");
  EXPECT_EQ(asked, std::vector<unsigned>{static_cast<unsigned>(::geteuid())});
  // No wait is needed: a refused peer never reaches read_peer, the only place a launch is
  // delivered from.
  EXPECT_EQ(main_thread.pending(), 0u);
  EXPECT_TRUE(received.empty());
}

TEST_F(SingleInstanceTest, AMalformedLaunchIsClosedUnansweredAndTheInstanceKeepsServing) {
  auto running = first(options({"hesk_desktop"}));
  ASSERT_TRUE(running);
  // These cover missing members, wrong types, roots that are not objects and JSON cut short.
  // parse_launch returns nothing for them, and read_peer then drops the peer without answering or
  // posting.
  const char* malformed[] = {
      R"({"arguments":[]})",  // no folder: a lookup that added it once freed the arguments read before
      R"({"cwd":"/tmp"})",
      R"({"arguments":[1],"cwd":"/tmp"})",
      R"({"arguments":"hesk_desktop","cwd":"/tmp"})",
      R"({"arguments":[],"cwd":7})",
      R"([])",
      R"("arguments")",
      R"({"arguments":[)",
      "",
  };
  for (const char* text : malformed) {
    RawPeer peer(running->socket_path());
    ASSERT_TRUE(peer.connected());
    EXPECT_EQ(peer.exchange(text), "") << text;
  }
  EXPECT_EQ(main_thread.pending(), 0u);

  RawPeer good(running->socket_path());
  // With no reply set, the answer is the bare acceptance line.
  EXPECT_EQ(good.exchange(R"({"arguments":["hesk_desktop","--after"],"cwd":"/tmp"})"), "ok\n");
  ASSERT_TRUE(main_thread.wait_for_pending(1, kRealBound));
  main_thread.run_pending();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].arguments.back(), "--after");
}

TEST_F(SingleInstanceTest, PeersThatSendNothingDoNotHoldUpALaunchAndAreDroppedAtTheirDeadline) {
  auto clock = std::make_shared<support::ManualClock>();
  ClaimOptions o = options({"hesk_desktop"});
  o.clock = clock;
  auto running = first(std::move(o));
  ASSERT_TRUE(running);
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawPeer>(running->socket_path()));
    ASSERT_TRUE(silent.back()->connected());
  }
  // Each silent peer holds a deadline once the instance has taken it.
  ASSERT_TRUE(clock->wait_for_waiters(3, kRealBound));

  // The launch comes on the real clock, so its own limit is the guard: held up, it would fail.
  auto second = UnixSingleInstance::claim(options({"hesk_desktop", "--behind-silent-peers"}));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_EQ(std::get<HandedOver>(*second).failure, std::nullopt);
  ASSERT_TRUE(main_thread.wait_for_pending(1, kRealBound));
  main_thread.run_pending();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].arguments.back(), "--behind-silent-peers");

  // The three deadlines were set at the clock's unmoved time plus this limit, so one advance
  // reaches them all. Advancing before the peers were accepted would set their deadlines later,
  // and they would never pass.
  clock->advance(kHandOverLimit);
  // Each timer marks its peer expired and writes to the tick pipe, which wakes the server's poll
  // so that it drops the peer.
  for (auto& peer : silent) EXPECT_EQ(peer->read_to_close(), "") << "a silent peer is closed at its deadline";
}

TEST_F(SingleInstanceTest, ALaunchEndsAtItsLimitWhenTheRunningInstanceTakesNoConnection) {
  // A running instance that is wedged: it holds the lock and its socket listens, but it accepts
  // nothing, and earlier launches fill the listener's queue.
  ASSERT_TRUE(ensure_private_folder(folder));
  const std::string lock_path = (folder / kInstanceLockName).string();
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // This lock is what sends the claim below into hand_over instead of letting it become the
  // running instance.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / kInstanceSocketName).string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A backlog of 0 still lets a connection in on Linux, so the loop below fills the queue until it
  // refuses.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN) << "a full queue refuses a connection that would wait";
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }

  auto clock = std::make_shared<support::ManualClock>();
  ClaimOptions o = options({"hesk_desktop", "--behind-a-wedged-instance"});
  o.clock = clock;
  // On its own thread, because claim sleeps on the manual clock until this thread advances it.
  auto launch = std::async(std::launch::async, [o = std::move(o)]() mutable { return UnixSingleInstance::claim(o); });
  // The launch waits between tries on its clock, never in the system's connect.
  const bool waited = clock->wait_for_waiters(1, kRealBound);
  // The advance wakes the retry sleep and also reaches the deadline: the next connect fails with
  // EAGAIN, no time is left, and hand_over returns its failure.
  if (waited) clock->advance(kHandOverLimit);
  const bool ended = launch.wait_for(kRealBound) == std::future_status::ready;
  // A launch stuck in connect is let go, so that the test itself ends.
  ::close(listener);
  for (int fd : queued) ::close(fd);
  ::close(lock);
  // Asserted only after the descriptors are closed: a failed ASSERT returns at once, and the
  // future's destructor would then wait for a launch still stuck.
  ASSERT_TRUE(waited && ended) << "the launch waited without a bound";
  auto claimed = launch.get();
  ASSERT_TRUE(claimed) << claimed.error();
  // Not being able to hand over is still a successful claim, with the reason in failure; the
  // launch does not become a second running instance.
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*claimed));
  const std::optional<std::string> failure = std::get<HandedOver>(*claimed).failure;
  ASSERT_TRUE(failure.has_value());
  // Only the start is compared, because the system's own error text follows the path.
  EXPECT_TRUE(failure->starts_with("the running instance does not answer at " + path)) << *failure;
}

TEST_F(SingleInstanceTest, TheFolderMustBeAPrivateFolderOfThisUser) {
  // Wider rights are narrowed.
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  // The folder exists, so mkdir reports EEXIST and the rights are checked: 0755 & 077 is 055, not
  // zero, so chmod sets 0700.
  ASSERT_TRUE(ensure_private_folder(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in its place is refused, whatever it points at.
  std::filesystem::path link = temp.path() / "link";
  // The target is a folder that would pass by itself. lstat looks at the link and not through it,
  // so the link is refused.
  std::filesystem::create_directory_symlink(folder, link);
  auto linked = ensure_private_folder(link);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("is not a folder"), std::string::npos) << linked.error();
  // claim checks the folder first and returns that error before it opens a lock or socket through
  // the link.
  auto claimed = UnixSingleInstance::claim(ClaimOptions{link, {"hesk_desktop"}, "/", nullptr, nullptr});
  EXPECT_FALSE(claimed);
}

}  // namespace
}  // namespace hesk::platform::linux_shell
