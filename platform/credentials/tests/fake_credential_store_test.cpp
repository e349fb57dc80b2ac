// The in-memory credential store: what settings-store tests lean on to show where a key went.
#include "platform/credentials/fake/fake_credential_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/base/spawn_thread.h"

namespace hesk::platform {
namespace {

using Call = CredentialCall;

// One store runs through the whole table, so each row depends on the state the rows before it
// left. Moving, adding or dropping a row also shifts the call indices checked at the end.
TEST(FakeCredentialStore, CallsAndScriptedFailuresFollowTheTable) {
  struct Step {
    const char* what;
    // Get, set, remove and scripting all fit this one signature, so a single loop can run and
    // compare them.
    std::function<support::Result<std::optional<std::string>>(FakeCredentialStore&)> run;
    support::Result<std::optional<std::string>> expected;
  };
  // The lambdas keep the bare pointer, which is sound here because each name passed in is a string
  // literal.
  auto get = [](const char* name) { return [name](FakeCredentialStore& s) { return s.get(name); }; };
  auto set = [](const char* name, const char* value) {
    // The return type is spelled out because the body returns both an error, through TRY, and
    // nullopt. A successful set therefore compares equal to `none`.
    return [name, value](FakeCredentialStore& s) -> support::Result<std::optional<std::string>> {
      TRY(s.set(name, value));
      return std::nullopt;
    };
  };
  auto remove = [](const char* name) {
    return [name](FakeCredentialStore& s) -> support::Result<std::optional<std::string>> {
      TRY(s.remove(name));
      return std::nullopt;
    };
  };
  // Changes the failure script and reports plain success. Such a row makes no get, set or remove,
  // so it adds nothing to the recorded calls.
  auto script = [](std::function<void(FakeCredentialStore&)> f) {
    return [f](FakeCredentialStore& s) -> support::Result<std::optional<std::string>> {
      f(s);
      return std::nullopt;
    };
  };
  // A success that holds no value, which is distinct from an error: reading or removing an absent
  // name is expected to succeed.
  const std::optional<std::string> none;
  const Step steps[] = {
      {"missing name", get("OPENAI_API_KEY"), none},
      {"set", set("OPENAI_API_KEY", "sk-1"), none},
      {"get", get("OPENAI_API_KEY"), std::optional<std::string>("sk-1")},
      {"other case is another name", get("openai_api_key"), none},
      {"replace", set("OPENAI_API_KEY", "sk-2"), none},
      {"replaced", get("OPENAI_API_KEY"), std::optional<std::string>("sk-2")},
      {"remove", remove("OPENAI_API_KEY"), none},
      {"removed", get("OPENAI_API_KEY"), none},
      {"remove missing", remove("OPENAI_API_KEY"), none},
      {"empty name", get(""), std::unexpected(std::string("credential store: the name is empty"))},
      {"bad value", set("A_API_KEY", "\xff\xfe"),
       std::unexpected(std::string("credential store: the value for A_API_KEY is not valid UTF-8"))},
      {"bad value left nothing", get("A_API_KEY"), none},
      {"script once", script([](FakeCredentialStore& s) { s.fail_once(Call::Set, "keyring said no"); }), none},
      {"scripted set fails", set("A_API_KEY", "v"), std::unexpected(std::string("keyring said no"))},
      {"failed set stored nothing", get("A_API_KEY"), none},
      {"once is once", set("A_API_KEY", "v"), none},
      {"script always", script([](FakeCredentialStore& s) { s.fail_always(Call::Get, "locked"); }), none},
      {"get fails", get("A_API_KEY"), std::unexpected(std::string("locked"))},
      {"get fails again", get("A_API_KEY"), std::unexpected(std::string("locked"))},
      {"other calls go on", remove("B_API_KEY"), none},
      {"clear", script([](FakeCredentialStore& s) { s.clear_failures(); }), none},
      {"get works", get("A_API_KEY"), std::optional<std::string>("v")},
      {"remove scripted", script([](FakeCredentialStore& s) { s.fail_once(Call::Remove, "gone away"); }), none},
      {"remove fails", remove("A_API_KEY"), std::unexpected(std::string("gone away"))},
      {"entry kept", get("A_API_KEY"), std::optional<std::string>("v")},
  };
  FakeCredentialStore store;
  // EXPECT rather than ASSERT lets the later rows run after a mismatch, and `what` tells which row
  // it was.
  for (const Step& step : steps) EXPECT_EQ(step.run(store), step.expected) << step.what;

  const std::vector<RecordedCredentialCall> calls = store.calls();
  // The table has 25 rows, and 4 of them only change the failure script, which leaves 21 calls.
  // ASSERT stops the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(calls.size(), 21u);
  // The flag tells whether the call succeeded, not whether a value was found: this first get met
  // an empty store and still counts as true.
  EXPECT_EQ(calls[0], (RecordedCredentialCall{Call::Get, "OPENAI_API_KEY", true}));
  // Refused calls are recorded too, here the get with the empty name.
  EXPECT_EQ(calls[9], (RecordedCredentialCall{Call::Get, "", false}));
  EXPECT_EQ(calls[10], (RecordedCredentialCall{Call::Set, "A_API_KEY", false}));
  // The scripted failure. Its index is 12 although it is the fourteenth row, because the "script
  // once" row before it records nothing.
  EXPECT_EQ(calls[12], (RecordedCredentialCall{Call::Set, "A_API_KEY", false}));
  EXPECT_EQ(calls[20], (RecordedCredentialCall{Call::Get, "A_API_KEY", true}));
}

TEST(FakeCredentialStore, UnicodeValuesAreKeptByteForByteAndNeverShowInErrors) {
  FakeCredentialStore store;
  // The explicit length carries the string past its embedded NUL: 1 byte for f, 2 for the ü, then
  // r, the newline, "line", the NUL and "two" make 13. Without it the value would end at "line".
  std::string value("f\xc3\xbcr\nline\0two", 13);
  // Brings the value to 4013 bytes, so a store that cuts long values would fail as well.
  value.append(4000, 'x');
  ASSERT_TRUE(store.set("K_API_KEY", value));
  EXPECT_EQ(store.stored("K_API_KEY"), value);
  // The byte 0xC0 cannot occur in valid UTF-8, so the write is refused, while the readable part
  // before it gives the error check something to search for.
  const std::string bad = "secret-\xc0";
  auto refused = store.set("K_API_KEY", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("secret"), std::string::npos) << "the value is named in the error";
  EXPECT_EQ(store.stored("K_API_KEY"), value) << "a refused write left the old value";
}

// Each thread writes only its own name and reads its neighbour's, so every entry has one writer
// and its final value is known in advance.
TEST(FakeCredentialStore, EightThreadsKeepTheLastWritePerName) {
  FakeCredentialStore store;
  constexpr int kThreads = 8;
  constexpr int kWrites = 200;
  std::vector<support::ThreadHandle> threads;
  // Each thread counts only in its own element, and the counts are read after the joins, so they
  // need no lock. The elements of a vector<bool> could not be shared out this way.
  std::vector<int> torn(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(support::spawn_thread(fmt::format("cred-{}", t), [&store, &torn, t] {
      const std::string mine = fmt::format("T{}_API_KEY", t);
      // The modulo closes the ring: thread 7 reads the name that thread 0 writes.
      const std::string other = fmt::format("T{}_API_KEY", (t + 1) % kThreads);
      for (int i = 0; i < kWrites; ++i) {
        (void)store.set(mine, fmt::format("{}:{}", t, i));
        // A failed read counts as torn too. The prefix check ties a value to its writer, so thread
        // 2 accepts "3:17" but not "2:17".
        auto seen = store.get(other);
        // Another thread's entry is absent or one whole value of that thread.
        if (!seen || (*seen && (*seen)->rfind(fmt::format("{}:", (t + 1) % kThreads), 0) != 0)) ++torn[t];
      }
    }));
  }
  // All the threads must have finished before the counts and the final values are read.
  for (auto& thread : threads) ASSERT_TRUE(thread.join());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(torn[t], 0) << t;
    // The last write of thread 3, for example, is "3:199".
    EXPECT_EQ(store.stored(fmt::format("T{}_API_KEY", t)), fmt::format("{}:{}", t, kWrites - 1));
  }
  // 8 threads times 200 rounds times one set and one get gives 3200. The stored() calls just above
  // must not be recorded for this to hold.
  EXPECT_EQ(store.calls().size(), static_cast<std::size_t>(kThreads * kWrites * 2));
}

}  // namespace
}  // namespace hesk::platform
