// Shared terms of the stage: the motion setting and the stage's colour roles
// and curves.
#pragma once

#include <cstdint>

#include "platform/ui/Animation.h"
#include "platform/ui/Graphics.h"

namespace ostrel::ui::stage {

// Full motion, or reduced motion (the system's reduce-motion setting).
enum class Motion : std::uint8_t { Full = 0, Reduced = 1 };

// sRGB components out of 255.
constexpr ui::Color rgb255(double r, double g, double b, double a = 1) { return {r / 255, g / 255, b / 255, a}; }

// Text, borders, tracks and shadows, at many alphas.
constexpr ui::Color kInk = rgb255(29, 29, 31);
constexpr ui::Color kAccentBlue = rgb255(10, 132, 255);
constexpr ui::Color kLightStageBottom = rgb255(238, 241, 245);

// The stage's easing and the volume demonstration's curve.
constexpr ui::TimingCurve kStageEasing{0.22, 1, 0.36, 1};
constexpr ui::TimingCurve kVolumeDemoCurve{0.42, 0, 0.58, 1};

// The stage every slide draws on, in points.
constexpr double kStageWidth = 836;
constexpr double kStageHeight = 460;

}  // namespace ostrel::ui::stage
