#include "platform/desktop/Motion.h"

#include <gio/gio.h>

namespace ostrel::desktop {
namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";

class DesktopMotionPreference final : public MotionPreference {
 public:
  bool reduceMotion() const override { return desktop::reduceMotion(); }
};

}  // namespace

bool reduceMotion() {
  // Looked up first: GSettings aborts on a schema it does not know.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (!schema) return false;
  bool reduced = false;
  if (g_settings_schema_has_key(schema, kAnimationsKey)) {
    GSettingsSchemaKey* key = g_settings_schema_get_key(schema, kAnimationsKey);
    const bool boolean = g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE_BOOLEAN);
    g_settings_schema_key_unref(key);
    if (boolean) {
      GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
      reduced = !g_settings_get_boolean(settings, kAnimationsKey);
      g_object_unref(settings);
    }
  }
  g_settings_schema_unref(schema);
  return reduced;
}

std::shared_ptr<MotionPreference> makeDesktopMotionPreference() { return std::make_shared<DesktopMotionPreference>(); }

}  // namespace ostrel::desktop
