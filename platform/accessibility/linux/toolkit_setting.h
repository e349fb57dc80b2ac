#pragma once
// The desktop's own accessibility switch (org.gnome.desktop.interface toolkit-accessibility),
// where the accessibility bus keeps its IsEnabled status. Turning the status off writes the
// switch as false; for a user who never set it, taking the switch's value away instead leaves
// the settings as they were, and the bus follows it back to off.
//
// The switch's changes are watched from the start, so that a value the user wrote while the
// program ran (another value, or the switch turned off and on again) is known as the user's and
// kept. dconf drops a write of the value the switch already holds: such a write leaves no trace
// and cannot be told from the program's own.

#include <memory>

typedef struct _GSettings GSettings;
typedef struct _GMainContext GMainContext;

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
  // The program is about to turn the switch on (through the bus): the next change to on is its
  // own, every later one someone else's.
  void expect_own_change();
  // Whether the switch still holds what the program wrote: on, and changed by nobody else since.
  bool still_ours();
  // Takes the user's value away; returns once it is written.
  void reset();

 private:
  ToolkitSetting(GSettings* settings, GMainContext* context);
  static void on_changed(GSettings* settings, const char* key, void* self);
  // Hands this object the changes noted so far.
  void take_changes();

  GSettings* settings_;
  // Where the settings' change signals wait until they are taken; no main loop runs it.
  GMainContext* context_;
  bool expecting_own_ = false;
  bool changed_by_others_ = false;
};

}  // namespace hesk::platform
