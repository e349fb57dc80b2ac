/*
 * Tests sharing and exclusion in RwLock, which holders poison it, and that a queued writer goes
 * ahead of new readers. Most checks run on one thread with the try calls, which answer at once
 * where a blocking call would hang; the queueing test needs a second thread.
 */
#include "support/sync/rw_lock.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/base/testing/panic_capture.h"
#include "support/log/testing/recording_sink.h"

namespace support {
namespace {

constexpr auto kRwLockGuard = std::chrono::seconds(30);

// Appends before it panics, so a lock holding "a" is left poisoned with "a!".
void panic_while_writing(RwLock<std::string>& lock) {
  try {
    auto guard = lock.write();
    *guard += "!";
    panic("writer broke");
  } catch (const Panic&) {
  }
}

TEST(PoisonRwLock, ReadersShareWritersExclude) {
  RwLock<int> lock(3);
  {
    auto a = lock.read();
    auto b = lock.try_read();
    ASSERT_TRUE(b.has_value());
    // Both guards are alive together and see the same value: 3 + 3 = 6.
    EXPECT_EQ(*a + **b, 6);
    EXPECT_FALSE(lock.try_write().has_value());
  }
  {
    auto w = lock.write();
    *w = 4;
    EXPECT_FALSE(lock.try_read().has_value());
    EXPECT_FALSE(lock.try_write().has_value());
  }
  EXPECT_EQ(*lock.read(), 4);
}

TEST(PoisonRwLock, OnlyAnUnwoundWriterPoisons) {
  testing::ScopedPanicCapture quiet;
  RwLock<std::string> lock("a");
  try {
    auto reader = lock.read();
    panic("reader broke");
  } catch (const Panic&) {
  }
  // A reader's release drops the unwinding flag, so the panic above leaves no mark.
  EXPECT_FALSE(lock.is_poisoned());
  panic_while_writing(lock);
  EXPECT_TRUE(lock.is_poisoned());
  auto reader = lock.read();
  EXPECT_TRUE(reader.poisoned());
  EXPECT_EQ(*reader, "a!");
}

TEST(PoisonRwLock, RecoverLogsOnceAndOrErrorFails) {
  testing::ScopedPanicCapture quiet;
  log::testing::ScopedRecordingLogger logs;
  RwLock<std::string> lock("a");
  panic_while_writing(lock);
  EXPECT_EQ(*lock.read_recover("[cache] lock poisoned"), "a!");
  *lock.write_recover("[cache] lock poisoned") += "?";
  EXPECT_EQ(*lock.read_recover("[cache] lock poisoned"), "a!?");
  // Read and write recoveries share one flag per lock, so the three calls above log a single line.
  EXPECT_EQ(logs.sink().count(log::Level::Warn, "[cache] lock poisoned"), 1u);

  auto read = lock.read_or_error("cache lock poisoned");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "cache lock poisoned");
  auto write = lock.write_or_error("cache lock poisoned");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), "cache lock poisoned");
  EXPECT_TRUE(lock.try_write().has_value());  // the failed calls let go
}

TEST(PoisonRwLock, WaitingWriterHoldsBackNewReaders) {
  RwLock<int> lock(0);
  std::optional<ReadGuard<int>> reader = lock.read();
  auto writer = spawn_thread("writer", [&] { *lock.write() = 1; });
  // Once the writer is queued, a new reader must not get in ahead of it.
  auto give_up = std::chrono::steady_clock::now() + kRwLockGuard;
  bool writer_queued = false;
  while (std::chrono::steady_clock::now() < give_up) {
    // A successful try gives its read lock back at once. The first reader is still held, so the
    // writer cannot be inside yet, and a refusal can only mean that it is waiting.
    if (!lock.try_read()) {
      writer_queued = true;
      break;
    }
    std::this_thread::yield();
  }
  ASSERT_TRUE(writer_queued);
  // The last reader leaving takes the count to 0, which wakes the writer.
  reader.reset();
  ASSERT_TRUE(writer.join().has_value());
  EXPECT_EQ(*lock.read(), 1);
}

}  // namespace
}  // namespace support
