/*
 * Starts real threads and checks their names, how they end, and who owns them. A body that panics
 * or throws does not end the process: the hook reports it once on that thread, and join returns
 * the info as an error. Bodies write into locals of the test, which are read only after a join or
 * under a lock. The rest covers stack size and handles that are dropped, joined twice or moved.
 */
#include "support/base/spawn_thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/base/testing/panic_capture.h"

namespace support {
namespace {

// Failure guard for waits on a real thread's progress; never reached when the code works.
constexpr auto kRealEventGuard = std::chrono::seconds(30);

// Asks the system for the calling thread's name, so it must run on the thread in question. The
// buffer starts zeroed, so a failed call gives an empty string.
std::string os_thread_name() {
  char buffer[64] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

TEST(SpawnThread, NamesTheThreadAndCutsTheOsNameTo15Bytes) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  // The system name is cut, while the handle and the thread itself keep the full one:
  // "meeting-live-transcript" becomes the 15 bytes "meeting-live-tr".
  const Case cases[] = {
      {"hook", "hook"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"meeting-live-transcript", "meeting-live-tr"},
      // "é" takes bytes 15 and 16: it is dropped whole rather than split.
      {"12345678901234\xC3\xA9x", "12345678901234"},
  };
  for (const auto& c : cases) {
    std::string seen_name, seen_os_name;
    auto handle = spawn_thread(c.name, [&] {
      seen_name = current_thread_name();
      seen_os_name = os_thread_name();
    });
    EXPECT_EQ(handle.name(), c.name);
    // The join also makes the thread's writes to both strings visible here, so they must not be
    // read before it.
    ASSERT_TRUE(handle.join().has_value()) << c.name;
    EXPECT_EQ(seen_name, c.name);
    EXPECT_EQ(seen_os_name, c.os_name) << c.name;
  }
}

TEST(SpawnThread, MainThreadIsCalledMain) { EXPECT_EQ(current_thread_name(), "main"); }

TEST(SpawnThread, ThreadStartedOutsideIsUnnamed) {
  // Stands for a thread a C library starts on its own.
  pthread_t raw;
  std::string seen;
  // Captures nothing, so it converts to the plain function pointer that pthread_create takes; the
  // result goes out through the pointer argument.
  auto body = [](void* out) -> void* {
    *static_cast<std::string*>(out) = current_thread_name();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&raw, nullptr, body, &seen), 0);
  pthread_join(raw, nullptr);
  EXPECT_EQ(seen, "<unnamed>");
}

TEST(SpawnThread, PanicEndsOnlyThatThreadAndIsReportedOnce) {
  testing::ScopedPanicCapture capture;
  bool after_panic = false;
  auto handle = spawn_thread("doomed", [&] {
    panic("worker broke");
    after_panic = true;
  });
  auto joined = handle.join();
  // Reading the error below is only valid when the result holds no value, so the test stops here
  // otherwise.
  ASSERT_FALSE(joined.has_value());
  EXPECT_FALSE(after_panic);
  EXPECT_EQ(joined.error().info.thread_name, "doomed");
  EXPECT_EQ(joined.error().info.payload, "worker broke");
  EXPECT_EQ(joined.error().display(), "thread 'doomed' panicked: worker broke");
  ASSERT_EQ(capture.count(), 1u);
  EXPECT_EQ(capture.seen()[0].thread_name, "doomed");
  // The spawning thread carries on.
  EXPECT_EQ(current_thread_name(), "main");
}

TEST(SpawnThread, OtherExceptionIsReportedThroughTheHookOnce) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"std exception", [] { throw std::runtime_error("bad read"); }, "bad read"},
      {"not an exception class", [] { throw 7; }, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new capture for each case starts the count at zero again.
    testing::ScopedPanicCapture capture;
    auto joined = spawn_thread("thrower", c.body).join();
    ASSERT_FALSE(joined.has_value()) << c.name;
    EXPECT_EQ(joined.error().info.payload, c.payload) << c.name;
    EXPECT_EQ(joined.error().info.thread_name, "thrower") << c.name;
    ASSERT_EQ(capture.count(), 1u) << c.name;
    EXPECT_EQ(capture.seen()[0].payload, c.payload) << c.name;
  }
}

TEST(SpawnThread, CleanBodyJoinsWithSuccess) {
  testing::ScopedPanicCapture capture;
  std::atomic<int> ran{0};
  auto handle = spawn_thread("fine", [&] { ran = 1; });
  EXPECT_TRUE(handle.joinable());
  EXPECT_TRUE(handle.join().has_value());
  // A join uses the handle up, even when the body succeeded.
  EXPECT_FALSE(handle.joinable());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(capture.count(), 0u);
}

TEST(SpawnThread, StackSizeOptionIsHonoured) {
  constexpr std::size_t kEightMiB = 8u << 20;
  std::size_t seen = 0;
  auto handle = spawn_thread(
      "big-stack",
      [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        // Read from inside the thread, so this is the stack it really got and not the requested
        // number.
        pthread_attr_getstacksize(&attr, &seen);
        // The attributes filled in by pthread_getattr_np have to be released by the caller.
        pthread_attr_destroy(&attr);
      },
      ThreadOptions{.stack_size = kEightMiB});
  ASSERT_TRUE(handle.join().has_value());
  // At least, not exactly, because the system may give more than was asked for.
  EXPECT_GE(seen, kEightMiB);
}

TEST(SpawnThread, DroppedHandleLetsTheThreadRunToItsEnd) {
  // Declared outside the inner block because the thread goes on using them after its handle is
  // gone.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false, finished = false;
  {
    auto handle = spawn_thread("detached", [&] {
      std::unique_lock lock(mutex);
      // The flag is tested before waiting, so a release that comes before the thread gets here is
      // not missed.
      cv.wait_for(lock, kRealEventGuard, [&] { return release; });
      finished = true;
      cv.notify_all();
    });
  }  // dropped while the thread still waits
  std::unique_lock lock(mutex);
  // Set only after the handle is gone, so a thread that sees it has outlived its handle.
  release = true;
  cv.notify_all();
  // Waiting gives up the lock, which the thread needs in order to wake up and set its flag.
  ASSERT_TRUE(cv.wait_for(lock, kRealEventGuard, [&] { return finished; }));
}

TEST(SpawnThread, JoiningTwicePanics) {
  testing::ScopedPanicCapture capture;
  auto handle = spawn_thread("once", [] {});
  ASSERT_TRUE(handle.join().has_value());
  // The second join panics on the calling thread, as does a join on a handle that never had a
  // thread, so the capture counts two.
  EXPECT_THROW((void)handle.join(), Panic);
  ThreadHandle empty;
  EXPECT_FALSE(empty.joinable());
  EXPECT_THROW((void)empty.join(), Panic);
  EXPECT_EQ(capture.count(), 2u);
}

TEST(SpawnThread, MovedHandleKeepsTheThread) {
  testing::ScopedPanicCapture capture;
  auto first = spawn_thread("moved", [] { panic("from moved"); });
  ThreadHandle second = std::move(first);
  // A move empties the source, so just one handle can join the thread; name and outcome go with
  // it.
  EXPECT_FALSE(first.joinable());
  ASSERT_TRUE(second.joinable());
  EXPECT_EQ(second.name(), "moved");
  auto joined = second.join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().info.payload, "from moved");
}

}  // namespace
}  // namespace support
