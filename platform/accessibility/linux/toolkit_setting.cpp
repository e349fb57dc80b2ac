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

}  // namespace

std::unique_ptr<ToolkitSetting> ToolkitSetting::open() {
  if (!settings_are_shared()) return nullptr;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return nullptr;
  GSettings* settings =
      g_settings_schema_has_key(schema, kKey) ? g_settings_new_full(schema, nullptr, nullptr) : nullptr;
  g_settings_schema_unref(schema);
  if (!settings) return nullptr;
  return std::unique_ptr<ToolkitSetting>(new ToolkitSetting(settings));
}

ToolkitSetting::~ToolkitSetting() { g_object_unref(settings_); }

bool ToolkitSetting::absent() {
  GVariant* value = g_settings_get_user_value(settings_, kKey);
  if (!value) return true;
  g_variant_unref(value);
  return false;
}

void ToolkitSetting::reset() {
  g_settings_reset(settings_, kKey);
  g_settings_sync();
}

}  // namespace hesk::platform
