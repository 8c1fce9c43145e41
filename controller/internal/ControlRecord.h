// What the engine control record carries besides the target and the output
// pair, and the last record the driver accepted.
#pragma once

#include <cstring>
#include <optional>

#include "audio/DriverRecords.h"
#include "settings/Settings.h"

namespace ostrel::controller {

class ControlRecord {
 public:
  bool mono() const { return mono_; }
  BassMode bassMode() const { return bassMode_; }
  // The pair's maximum output level.
  float ceiling() const { return ceiling_; }
  float balance() const { return balance_; }

  void setMono(bool on) { mono_ = on; }
  void setBassMode(BassMode mode) { bassMode_ = mode; }
  void setCeiling(float ceiling) { ceiling_ = ceiling; }
  void setBalance(float balance) { balance_ = balance; }

  // The last record written successfully; none when the driver may hold another.
  const std::optional<audio::CREngineControl>& written() const { return written_; }
  void wrote(const audio::CREngineControl& record) { written_ = record; }
  void forgetWritten() { written_.reset(); }
  // The driver holds `record`: it is the last one written successfully.
  bool holds(const audio::CREngineControl& record) const {
    return written_ && std::memcmp(&*written_, &record, sizeof record) == 0;
  }

 private:
  bool mono_ = false;
  BassMode bassMode_ = BassMode::off;
  float ceiling_ = 1.0f;
  float balance_ = 0.0f;
  std::optional<audio::CREngineControl> written_;
};

}  // namespace ostrel::controller
