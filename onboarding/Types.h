// The stage's terms and primitives, spoken in the introduction's own
// namespace: every slide is drawn with them.
#pragma once

#include "platform/ui/Stage.h"
#include "platform/ui/StageTerms.h"

namespace ostrel::onboarding {

using namespace ui::stage;

}  // namespace ostrel::onboarding
