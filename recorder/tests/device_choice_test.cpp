/*
 * Checks which microphone a recording opens. The choice starts from the host's default device and
 * keeps it unless its name looks like a Bluetooth headset; then it walks the listed devices for an
 * alternate, unless an environment switch allows the headset. The tests build fake hosts and
 * devices that can refuse their name, configuration or listing, run the choice and compare the
 * chosen device, the logged lines and, where the walk must not happen at all, the number of
 * listing queries.
 */
#include "recorder/device_choice.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/fake/fake_audio.h"

namespace hesk::recorder {
namespace {

using platform::InputConfig;
using platform::InputDevice;
using platform::SampleFormat;
using platform::fake::FakeAudioHost;
using platform::fake::FakeInputDevice;

// Shared by all the fake devices, so a case can differ only in names and in whether the
// configuration can be read.
constexpr InputConfig kMono48k{1, 48000, SampleFormat::F32};

TEST(LooksLikeBluetoothHeadset, MatchesTheHeadsetNames) {
  struct Case {
    const char* name;
    bool headset;
  };
  // Matching goes by known fragments of the name and ignores ASCII case. A name without such a
  // fragment, like 'Jabra Evolve 20', counts as no headset whatever the hardware is.
  const Case cases[] = {
      {"Headset (WH-1000XM4 Hands-Free AG Audio)", true},
      {"AirPods Pro", true},
      {"Beats Flex", true},
      {"Bose QuietComfort 45", true},
      {"Handsfree Mic", true},
      {"Hands Free AG Audio", true},
      {"WF-1000XM5", true},
      {"Sony LinkBuds S", true},
      {"Galaxy Buds2 Pro", true},
      {"Pixel Buds A", true},
      {"OnePlus Buds Pro", true},
      {"Nothing Ear (2)", true},
      {"HUAWEI FreeBuds 5i", true},
      {"BLUETOOTH HEADSET", true},
      // Only the compact form (ASCII letters and digits) catches these.
      {"Headset Microphone (Pixel-Buds)", true},
      {"WH1000XM5", true},
      {"Galaxy-Buds Live", true},
      {"OnePlus_Buds", true},
      {"Nothing-Ear", true},
      {"Quiet-Comfort", true},
      // Non-ASCII capitals stay as they are; the ASCII part still matches.
      {"ÉCOUTEURS BLUETOOTH", true},
      {"НАУШНИКИ", false},
      {"Microphone Array (Realtek(R) Audio)", false},
      {"MacBook Pro Microphone", false},
      {"USB Audio Device", false},
      {"Jabra Evolve 20", false},
      {"unknown", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_bluetooth_headset(c.name), c.headset) << c.name;
}

// One listed device: its name (none: cannot be read) and whether its configuration can be read.
struct Listed {
  std::optional<std::string> name;
  bool has_config = true;
};

// With no name given, the name query fails, so the placeholder passed to the constructor must not
// turn up in a log line; the choice is expected to say 'unknown' instead.
std::shared_ptr<FakeInputDevice> make_device(const std::optional<std::string>& name, bool has_config = true) {
  auto device = std::make_shared<FakeInputDevice>(name.value_or("ignored"), kMono48k);
  if (!name) device->fail_name("E_ACCESSDENIED");
  if (!has_config) device->fail_default_config("AUDCLNT_E_DEVICE_INVALIDATED");
  return device;
}

// The log is compared whole, so the quotes, the wording and the closing newline all count.
std::string using_line(const std::string& from, const std::string& to) {
  return "[rec] default input '" + from + "' looks like a Bluetooth headset; using '" + to +
         "' to avoid headset audio mode\n";
}

std::string no_alternate_line(const std::string& from) {
  return "[rec] default input '" + from +
         "' looks like a Bluetooth headset, but no alternate microphone is available\n";
}

TEST(ChooseInputDevice, WalksTheDeviceList) {
  // Negative, so it cannot be mistaken for an index into the listed devices.
  constexpr int kDefault = -1;
  const std::string kHeadset = "Headset (WH-1000XM4 Hands-Free AG Audio)";
  struct Case {
    const char* name;
    std::optional<std::string> default_name;
    std::vector<Listed> listed;
    int chosen;  // index into `listed`, or kDefault
    std::vector<std::string> lines;
    // Last and defaulted, so that only the row with a failing listing has to mention it.
    bool listing_fails = false;
  };
  // A preferred built-in wins wherever it stands: 'USB Audio Device' at index 0 is only remembered
  // as the fallback, and the walk goes on to 'MacBook Pro Microphone' at index 1. Without a
  // preferred one the first fallback stays. An unreadable configuration rules out even a built-in
  // microphone, which is why 'Line In' at index 2 is taken in that row.
  const Case cases[] = {
      {"a plain second microphone is the fallback",
       kHeadset,
       {{kHeadset}, {"Microphone Array (Realtek(R) Audio)"}},
       1,
       {using_line(kHeadset, "Microphone Array (Realtek(R) Audio)")}},
      {"a preferred built-in beats an earlier fallback",
       "AirPods Pro",
       {{"USB Audio Device"}, {"MacBook Pro Microphone"}},
       1,
       {using_line("AirPods Pro", "MacBook Pro Microphone")}},
      {"the first fallback is kept",
       "AirPods Pro",
       {{"USB Audio Device"}, {"Webcam Microphone"}},
       0,
       {using_line("AirPods Pro", "USB Audio Device")}},
      {"virtual and loopback devices are never chosen",
       "AirPods Pro",
       {{"CABLE Output (VB-Audio Virtual Cable)"}, {"Stereo Mix (Loopback)"}},
       kDefault,
       {no_alternate_line("AirPods Pro")}},
      {"other headsets are skipped like the default",
       "Headset Microphone (Pixel-Buds)",
       {{"Headset Microphone (Pixel-Buds)"}, {"AirPods Pro"}, {"Galaxy Buds Live"}},
       kDefault,
       {no_alternate_line("Headset Microphone (Pixel-Buds)")}},
      {"a device without a readable configuration is passed over",
       "AirPods Pro",
       {{"Built-in Microphone", false}, {"Desk Mic", false}, {"Line In"}},
       2,
       {using_line("AirPods Pro", "Line In")}},
      {"an unreadable candidate name is 'unknown' and still usable",
       "AirPods Pro",
       {{std::nullopt}},
       0,
       {using_line("AirPods Pro", "unknown")}},
      {"a failed listing keeps the headset",
       "AirPods Pro",
       {{"MacBook Pro Microphone"}},
       kDefault,
       {"[rec] failed to enumerate input devices: enumeration failed\n", no_alternate_line("AirPods Pro")},
       true},
      {"a default that is no headset is used as it is",
       "Microphone Array (Realtek(R) Audio)",
       {{"MacBook Pro Microphone"}},
       kDefault,
       {}},
      {"an unreadable default name matches nothing", std::nullopt, {{"MacBook Pro Microphone"}}, kDefault, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioHost host;
    auto default_device = make_device(c.default_name);
    host.set_default(default_device);
    std::vector<std::shared_ptr<InputDevice>> devices;
    for (const Listed& listed : c.listed) devices.push_back(make_device(listed.name, listed.has_config));
    host.set_inputs(devices);
    // The devices stay set, so the row shows that a good microphone is of no use when the listing
    // fails: the headset is kept and both lines are logged, the failure first.
    if (c.listing_fails) host.fail_listing("enumeration failed");
    RecordingConsole console;

    auto chosen = choose_input_device(host, support::Env::hermetic(), console);

    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    // Compared by pointer, not by name. In the first row the headset is both the default and a
    // listed device, as two separate objects, and only the right object passes.
    std::shared_ptr<InputDevice> expected =
        c.chosen == kDefault ? default_device : devices[static_cast<std::size_t>(c.chosen)];
    EXPECT_EQ(*chosen, expected);
    EXPECT_EQ(console.err_lines(), c.lines);
    EXPECT_TRUE(console.out_lines().empty());
  }
}

TEST(ChooseInputDevice, NoDefaultDeviceIsAnError) {
  struct Case {
    const char* name;
    bool query_fails;
  };
  // Both cases give the same error text; the reason of a failed query is not passed on.
  for (const Case& c : {Case{"none reported", false}, Case{"query fails", true}}) {
    FakeAudioHost host;
    // A usable microphone is listed, yet it is not taken in place of a missing default: the choice
    // ends before the list is queried.
    host.set_inputs({make_device("MacBook Pro Microphone")});
    if (c.query_fails) host.fail_default("E_NOTFOUND");
    RecordingConsole console;
    auto chosen = choose_input_device(host, support::Env::hermetic(), console);
    ASSERT_FALSE(chosen.has_value()) << c.name;
    EXPECT_EQ(chosen.error(), "no input device found") << c.name;
    EXPECT_TRUE(console.err_lines().empty()) << c.name;
    EXPECT_EQ(host.listing_queries(), 0) << c.name;
  }
}

TEST(ChooseInputDevice, AllowBluetoothMicSwitch) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // none: unset
    bool allows;
  };
  // The value is trimmed, compared without regard to case and must match as a whole: '  TRUE  '
  // counts as true, while 'y' and 'enabled' do not count although they resemble accepted words.
  const Case cases[] = {
      {"1", "1", true},
      {"true", "true", true},
      {"yes", "yes", true},
      {"on", "on", true},
      {"upper case with spaces", "  TRUE  ", true},
      {"tabs and newline", "\tOn\n", true},
      {"y", "y", false},
      {"enabled", "enabled", false},
      {"2", "2", false},
      {"0", "0", false},
      {"empty", "", false},
      {"not unicode", std::string("tru\xff"), false},
      {"unset", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioHost host;
    auto headset = make_device("AirPods Pro");
    auto built_in = make_device("MacBook Pro Microphone");
    host.set_default(headset);
    // Only the built-in microphone is listed, so each case has two possible results: the headset
    // when the switch allows it, this one otherwise.
    host.set_inputs({built_in});
    support::Env env = support::Env::hermetic();
    // An unset variable and an empty one are separate cases; both leave the headset disallowed.
    if (c.value) env.set(std::string(kAllowBluetoothMicVar), *c.value);
    RecordingConsole console;

    auto chosen = choose_input_device(host, env, console);

    ASSERT_TRUE(chosen.has_value());
    if (c.allows) {
      EXPECT_EQ(*chosen, headset);
      EXPECT_TRUE(console.err_lines().empty()) << "the switch returns at once, without a log";
      EXPECT_EQ(host.listing_queries(), 0);
    } else {
      EXPECT_EQ(*chosen, built_in);
      // The single line is the notice that the headset was replaced.
      EXPECT_EQ(console.err_lines().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace hesk::recorder
