/*
 * Watches one boolean desktop setting to tell the program's write from the user's. Change signals
 * wait in a private context until take_changes runs them on the calling thread, where on_changed
 * updates two flags. The order is expect_own_change before the switch goes on, still_ours later,
 * and reset only after a yes, since reset checks nothing itself.
 */
#include "platform/accessibility/linux/toolkit_setting.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <string_view>

namespace hesk::platform {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "toolkit-accessibility";

bool settings_are_shared() {
  GSettingsBackend* backend = g_settings_backend_get_default();
  if (!backend) return false;
  const std::string_view type = G_OBJECT_TYPE_NAME(backend);
  g_object_unref(backend);
  return type != "GMemorySettingsBackend" && type != "GNullSettingsBackend";
}

// The user's value of the switch: on, off, or none.
enum class UserValue { none, on, off };

// A key never set gives null here instead of the schema's default, which keeps none apart from
// off.
UserValue user_value(GSettings* settings) {
  GVariant* value = g_settings_get_user_value(settings, kKey);
  if (!value) return UserValue::none;
  const bool on = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  return on ? UserValue::on : UserValue::off;
}

}  // namespace

std::unique_ptr<ToolkitSetting> ToolkitSetting::open() {
  if (!settings_are_shared()) return nullptr;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return nullptr;
  // GLib aborts the process on a key the schema lacks, so this is checked before any read.
  if (!g_settings_schema_has_key(schema, kKey)) {
    g_settings_schema_unref(schema);
    return nullptr;
  }
  // The settings deliver their change signals to the context current at their making.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  g_main_context_pop_thread_default(context);
  g_settings_schema_unref(schema);
  std::unique_ptr<ToolkitSetting> made(new ToolkitSetting(settings, context));
  g_signal_connect(settings, "changed::toolkit-accessibility", G_CALLBACK(&ToolkitSetting::on_changed), made.get());
  // Reading the key once subscribes the settings to its changes.
  (void)made->absent();
  return made;
}

ToolkitSetting::ToolkitSetting(GSettings* settings, GMainContext* context) : settings_(settings), context_(context) {}

// Disconnecting comes first because a delivery still pending may keep the settings alive past this
// object.
ToolkitSetting::~ToolkitSetting() {
  g_signal_handlers_disconnect_by_data(settings_, this);
  g_object_unref(settings_);
  g_main_context_unref(context_);
}

// The value is read at delivery, not at the change. If on, off, on arrive late, all three read on:
// the first clears expecting_own_, the second sets changed_by_others_.
void ToolkitSetting::on_changed(GSettings* settings, const char*, void* self) {
  auto* setting = static_cast<ToolkitSetting*>(self);
  if (setting->expecting_own_ && user_value(settings) == UserValue::on) {
    setting->expecting_own_ = false;
  } else {
    setting->changed_by_others_ = true;
  }
}

void ToolkitSetting::take_changes() {
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

bool ToolkitSetting::absent() { return user_value(settings_) == UserValue::none; }

void ToolkitSetting::expect_own_change() {
  // Older changes are drained first, or an earlier on would pass for the program's own.
  take_changes();
  // Written again, the switch holds the program's value again, whoever wrote it meanwhile.
  changed_by_others_ = false;
  expecting_own_ = true;
}

bool ToolkitSetting::still_ours() {
  take_changes();
  return !changed_by_others_ && user_value(settings_) == UserValue::on;
}

void ToolkitSetting::reset() {
  g_settings_reset(settings_, kKey);
  // The reset is written asynchronously; this blocks until it is done.
  g_settings_sync();
}

}  // namespace hesk::platform
