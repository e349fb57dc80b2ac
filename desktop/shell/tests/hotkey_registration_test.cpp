/*
 * Checks which values of TOLVANE_KELO_DIRECT ask for direct mode, and what registering the hotkey
 * callbacks does with and without a key source. The fixture joins a hook, a fake key source and a
 * dictation that records its calls to one app. A key delivered to the running source passes
 * through the hook and shows up as a start call on that dictation. Teardown has an order to keep:
 * close the source, join its thread, wait for the hotkey threads, then reset the process-wide
 * flags.
 */
#include "desktop/shell/hotkeys/hotkey_registration.h"

#include <gtest/gtest.h>

#include "desktop/shell/hotkeys/hotkey_flags.h"
#include "desktop/shell/hotkeys/hotkey_threads.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/testing/recording_dictation.h"
#include "hotkey/virtual_keys.h"
#include "platform/keyboard/fake/fake_key_event_source.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::shell {
namespace {

using platform::KeyMessage;
using support::log::Level;

TEST(KeloDirect, OnlyTextThatIsNotBlankAsksForIt) {
  struct Case {
    std::optional<std::string> value;
    bool requested;
  };
  // The first row leaves the variable unset, the second sets it to an empty text; spaces and tabs
  // count as blank, while " yes " counts as text despite its padding.
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"  \t", false}, {"1", true}, {" yes ", true}};
  for (const Case& c : cases) {
    support::Env env = support::Env::hermetic();
    if (c.value) env.set("TOLVANE_KELO_DIRECT", *c.value);
    EXPECT_EQ(kelo_direct_requested(env), c.requested) << c.value.value_or("<unset>");
  }
}

class HotkeyRegistration : public ::testing::Test {
 protected:
  HotkeyRegistration() {
    reset_hotkey_flags_for_tests();
    fx.states->manage(shared);
    // Registered under the pipeline's base type, so code that looks up a DictationPipeline gets
    // the recording one.
    fx.states->manage<DictationPipeline>(dictation);
  }
  ~HotkeyRegistration() override {
    // Closed before the join, so that the thread running the source can end.
    source->close();
    if (thread && thread->joinable()) (void)thread->join();
    (void)wait_for_hotkey_threads(std::chrono::seconds(10));
    reset_hotkey_flags_for_tests();
  }

  support::log::testing::ScopedRecordingLogger logs;
  testing::AppFixture fx;
  std::shared_ptr<SharedApp> shared = std::make_shared<SharedApp>();
  std::shared_ptr<testing::RecordingDictation> dictation = std::make_shared<testing::RecordingDictation>();
  std::shared_ptr<platform::fake::FakeKeyEventSource> source = std::make_shared<platform::fake::FakeKeyEventSource>();
  hotkey::KeyboardHook hook;
  std::optional<support::ThreadHandle> thread;
};

TEST_F(HotkeyRegistration, TheRecordKeyOnTheStartedHookStartsATakeAndTheAssistantStaysOffWithABlankSwitch) {
  support::Env env = support::Env::hermetic();
  env.set("TOLVANE_KELO_DIRECT", "   ");
  thread = register_hotkey_callbacks(hook, fx.app, shared, source, env);
  ASSERT_TRUE(thread);
  // The key is delivered once the source runs, so that there is something to receive it.
  ASSERT_TRUE(source->wait_until_running());
  EXPECT_TRUE(source->deliver({KeyMessage::KeyDown, hotkey::vk::kCapital, false}));
  ASSERT_TRUE(dictation->wait_for_calls(1));
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test that ignores the arguments after "start".
  EXPECT_EQ(dictation->calls().front().rfind("start", 0), 0u) << dictation->calls().front();
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[hotkey] Kelo Ctrl hold-to-talk registered but disabled"));
  EXPECT_FALSE(logs.sink().contains(Level::Info, "[kelo]"));
}

TEST_F(HotkeyRegistration, DirectModeIsSaidAndWithoutASourceNothingWatchesTheKeys) {
  support::Env env = support::Env::hermetic();
  env.set("TOLVANE_KELO_DIRECT", "1");
  // No thread is handed back, so the fixture's own handle stays empty and teardown has nothing to
  // join. The direct mode line is logged all the same.
  EXPECT_FALSE(register_hotkey_callbacks(hook, fx.app, shared, nullptr, env));
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[kelo] dev-direct mode — Ctrl hotkey force-enabled"));
  EXPECT_TRUE(logs.sink().contains(Level::Debug, "[hotkey] no key source"));
}

}  // namespace
}  // namespace hesk::shell
