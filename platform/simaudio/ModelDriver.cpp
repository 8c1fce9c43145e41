// The model's companion driver: its engine's target and writers, and the driver's
// controls another process would use.
#include "platform/cf/PropertyList.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Paths.h"
#include "platform/simaudio/internal/World.h"

namespace ostrel::simaudio {

// Connects the world's records to the driver's engine. targetFor and writerSources translate
// devices and processes into the engine's terms, and syncEngine hands it both. The controls below
// lock mu, act on the engine and commit; without an engine they change nothing. Installing the
// bundle touches only the disk.
std::optional<driver::Target> Model::World::targetFor(const std::string& uid) {
  const DeviceRec* d = deviceByUid(uid);
  // The driver's own device is no target, so the engine cannot be pointed back at itself.
  if (!d || d->id == 0 || d->isDriver) return std::nullopt;
  driver::Target t;
  t.id = d->id;
  t.sampleRate = d->description.sampleRate;
  t.bufferFrames = d->description.bufferFrameSize;
  // A dead or held device still yields a target, with the status its start will fail with. Dead is
  // tested first and wins when both apply.
  if (!d->description.alive)
    t.startStatus = status::kBadDevice;
  else if (d->description.hogPid != -1)
    t.startStatus = status::kPermissions;
  return t;
}

std::vector<driver::WriterSource> Model::World::writerSources() {
  std::vector<driver::WriterSource> out;
  const DeviceRec* drv = driverDevice();
  if (!drv || drv->id == 0) return out;
  for (ProcRec& p : processes) {
    const std::vector<ObjectID> devs = processDevices(p, scope::kOutput);
    if (std::find(devs.begin(), devs.end(), drv->id) == devs.end()) continue;
    // Where the signal comes from depends on the process: a flag for the own one, its I/O
    // procedures for a session's, the description for a declared one.
    bool signal = p.description.signal;
    if (p.own) {
      signal = ownSignal;
    } else if (!p.sessions.empty()) {
      signal = false;
      // One audible procedure is enough: with two started on the driver's device, one silent and
      // one not, the client has a signal.
      for (const auto& [id, io] : ioProcs)
        signal = signal || (io.started && io.device == drv->id && runs(p, io) && !io.lastSilent);
    }
    out.push_back({p.description.pid, signal});
  }
  return out;
}

void Model::World::syncEngine() {
  if (!engine) return;
  // The UID is resolved anew on each call, so a target that was unplugged becomes nullopt. Before
  // the first control the target is left alone.
  if (const auto& c = engine->control()) engine->retarget(targetFor(c->targetUid));
  engine->setWriters(writerSources());
}

bool Model::setDriverVolumeByOther(float level) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  DeviceRec* d = w.driverDevice();
  if (!w.engine || !d || !std::isfinite(level)) return false;
  w.engine->setLevelByOther(level);
  // Read back from the engine, so the device's volume matches the level the engine holds and not
  // the argument.
  d->volumes[0] = w.engine->level();
  w.commit();
  return true;
}

bool Model::setDriverMuteByOther(bool muted) {
  std::lock_guard lk(w_->mu);
  if (!w_->engine) return false;
  w_->engine->setMuted(muted);
  w_->commit();
  return true;
}

bool Model::latchDriverHazard() {
  std::lock_guard lk(w_->mu);
  if (!w_->engine) return false;
  w_->engine->latchHazard();
  w_->commit();
  return true;
}

void Model::holdDriverRateMatching(bool hold) {
  std::lock_guard lk(w_->mu);
  if (!w_->engine) return;
  w_->engine->holdRateMatching(hold);
  w_->commit();
}

void Model::overrideDriverCounters(const DriverCounters& counters) {
  std::lock_guard lk(w_->mu);
  if (!w_->engine) return;
  w_->engine->overrideCounters(counters.renderedCycles, counters.inputSilenceMs,
                               counters.virtualIOClients);
  w_->commit();
}

bool Model::injectWriterGap(std::int32_t pid, std::uint32_t frames) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  if (!w.engine) return false;
  // Brings the writer list up to date first, so a process that has just begun to play is known
  // when the gap is looked up by pid.
  w.syncEngine();
  const bool ok = w.engine->writerGap(pid, frames, hostNow());
  w.commit();
  return ok;
}

void Model::advanceDriverEngine(std::uint32_t cycles) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  if (!w.engine) return;
  // All cycles run under one lock and share one commit: listeners do not get a separate commit for
  // each of 100 cycles.
  for (std::uint32_t i = 0; i < cycles; ++i) w.engineCycle();
  w.commit();
}

cf::Bytes Model::lastEngineControl() const {
  std::lock_guard lk(w_->mu);
  return w_->lastControl;
}

std::string Model::driverInfoPlistPath() {
  return fs::systemPath("/Library/Audio/Plug-Ins/HAL/Corvale.driver/Contents/Info.plist");
}

bool Model::installDriverBundle() const {
  DriverDescription description;
  {
    // Only the copy is made under the lock, so slow disk work does not hold up the world.
    std::lock_guard lk(w_->mu);
    description = w_->scenario.driver;
  }
  if (!description.installed) return false;
  cf::Dictionary info;
  info["CFBundleIdentifier"] = cf::Value::string("com.quarrytone.corvale.driver");
  info["CFBundleName"] = cf::Value::string(description.name);
  info["CFBundlePackageType"] = cf::Value::string("BNDL");
  info["CFBundleShortVersionString"] = cf::Value::string(description.version);
  info["CFBundleVersion"] = cf::Value::string(description.version);
  info["CorvaleDriverBuildContractID"] = cf::Value::string(description.contractId);
  const auto xml = cf::plist::writeXml(cf::Value::dictionary(std::move(info)));
  if (!xml) return false;
  const std::string path = driverInfoPlistPath();
  // Cuts the path at its last slash, which leaves the Contents folder.
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!fs::makeFolders(folder, 0755)) return false;
  // An atomic replacement, so a reader finds either the old file or the complete new one.
  return fs::replaceFileAtomically(path, *xml, 0644).ok();
}

}  // namespace ostrel::simaudio
