// The panel's production settings: the build's and the running bundle's.
#include "platform/ui/Stage.h"
#include "panels/AboutPanel.h"
#include "panels/BuildSettings.h"
#include "platform/foundation/Bundle.h"

namespace ostrel::panels {

namespace {
// Nothing comes back for a null bundle or a value that isn't a string, so the optional fields stay
// unset and don't turn into empty text.
std::optional<std::string> infoString(const foundation::Bundle* bundle, std::string_view key) {
  if (!bundle) return std::nullopt;
  const cf::Value value = bundle->infoValue(key);
  if (!value.is(cf::Type::String)) return std::nullopt;
  return value.asString();
}
}  // namespace

AboutSettings AboutSettings::production() {
  AboutSettings s;
  s.websiteHost = buildsettings::kWebsiteHost;
  s.supportMail = buildsettings::kSupportMail;
  s.privacyHost = buildsettings::kPrivacyHost;
  s.fallbackCopyright = buildsettings::kFallbackCopyright;
  s.websiteToolTip = buildsettings::kWebsiteToolTip;
  s.supportMailToolTip = buildsettings::kSupportMailToolTip;
  const auto bundle = foundation::Bundle::main();
  s.shortVersion = infoString(bundle.get(), "CFBundleShortVersionString");
  s.copyright = infoString(bundle.get(), "NSHumanReadableCopyright");
  // The drawing works in a 1024-unit square, so the scale of 64 / 1024 = 0.0625 fits it to the
  // image: a coordinate of 512 lands at 32 and 1024 at the far edge, 64.
  s.icon = ui::Image::drawn({64, 64}, 2, [](ui::Graphics& g) {
    g.scale(64.0 / 1024, 64.0 / 1024);
    ui::stage::CorvaleDrawAppIcon(g);
  });
  return s;
}

}  // namespace ostrel::panels
