#pragma once
// The desktop's own accessibility switch (org.gnome.desktop.interface toolkit-accessibility),
// where the accessibility bus keeps its IsEnabled status. Turning the status off writes the
// switch as false; for a user who never set it, taking the switch's value away instead leaves
// the settings as they were, and the bus follows it back to off.

#include <memory>

typedef struct _GSettings GSettings;

namespace hesk::platform {

class ToolkitSetting {
 public:
  // Null when this process keeps its settings in memory (as a test does) or the desktop's schema
  // is not installed: then there is nothing shared to take back.
  static std::unique_ptr<ToolkitSetting> open();
  ~ToolkitSetting();
  ToolkitSetting(const ToolkitSetting&) = delete;
  ToolkitSetting& operator=(const ToolkitSetting&) = delete;

  // Whether the user's settings hold no value for the switch.
  bool absent();
  // Takes the user's value away; returns once it is written.
  void reset();

 private:
  explicit ToolkitSetting(GSettings* settings) : settings_(settings) {}
  GSettings* settings_;
};

}  // namespace hesk::platform
