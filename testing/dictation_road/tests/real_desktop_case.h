#pragma once
// What every case on the nested desktop starts from: the road prepared with the case's options,
// its desktop, and the record key held on that desktop's keyboard, which a case that fails while
// holding it lets go, so the next case's first take is not held.

#include <gtest/gtest.h>

#include <utility>

#include "testing/dictation_road/dictation_road.h"
#include "testing/dictation_road/real_desktop.h"
#include "testing/system_parts/skip.h"

namespace test_road {

class RealDesktopCase : public ::testing::Test {
 protected:
  explicit RealDesktopCase(RoadOptions options) : road(std::move(options)) {}

  void SetUp() override {
    if (auto reason = DictationRoad::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
    if (auto reason = RealDesktop::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
    auto prepared = road.prepare();
    ASSERT_TRUE(prepared) << prepared.error();
    desktop = road.real_desktop();
    ASSERT_NE(desktop, nullptr);
  }

  void TearDown() override {
    if (key_down) desktop->record_key(false);
  }

  void record_key(bool press) {
    desktop->record_key(press);
    key_down = press;
  }

  DictationRoad road;
  RealDesktop* desktop = nullptr;
  bool key_down = false;
};

}  // namespace test_road
