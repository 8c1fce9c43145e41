// The model's test controls (faults, hooks, the call log, the hang switch) and its
// dump.
#include <nlohmann/json.hpp>

#include "platform/simaudio/internal/World.h"

namespace ostrel::simaudio {

// Records hardware calls, stores what tests plant and shows the world as JSON. Faults and hooks
// are only stored here, under object and address key, for the property code to apply. Three
// mutexes split the state: mu guards the world, its log and its queue, gateMu the hang switch, and
// namedMu_ the latest read hint. The hang switch can therefore be worked without taking mu. A dump
// holds mu throughout, so its parts belong to one moment.
void Model::World::logCall(Call c) {
  if (logLimit == 0) return;
  // Stamped here, on the thread that makes the call, so both overloads below get it by passing
  // through.
  c.thread = std::this_thread::get_id();
  log.push_back(std::move(c));
  while (log.size() > logLimit) log.pop_front();
}

// Logs a call on one property of an object.
void Model::World::logCall(Call::Op op, ObjectID object, const PropertyAddress& address,
                           OSStatus st) {
  Call c;
  c.op = op;
  c.object = object;
  c.address = address;
  c.status = st;
  logCall(std::move(c));
}

// Logs a call on an object, with the procedure or description it concerned.
void Model::World::logCall(Call::Op op, ObjectID object, OSStatus st, IOProcID ioProc,
                           const cf::Value& value) {
  Call c;
  c.op = op;
  c.object = object;
  c.status = st;
  c.ioProc = ioProc;
  c.value = value;
  logCall(std::move(c));
}

void Model::setFault(ObjectID object, const PropertyAddress& address, PropertyFault fault) {
  std::lock_guard lk(w_->mu);
  // Replaces the whole fault rather than merging: setting drift and then, in a second call, only
  // readStatus leaves drift at 0.
  w_->faults[{object, keyOf(address)}] = std::move(fault);
}

void Model::clearFault(ObjectID object, const PropertyAddress& address) {
  std::lock_guard lk(w_->mu);
  w_->faults.erase({object, keyOf(address)});
}

void Model::clearFaults() {
  std::lock_guard lk(w_->mu);
  w_->faults.clear();
}

void Model::afterRead(ObjectID object, const PropertyAddress& address, unsigned n,
                      std::function<void()> hook) {
  // A count of 0 names no read and an empty function cannot be run, so both are ignored without an
  // error.
  if (n == 0 || !hook) return;
  std::lock_guard lk(w_->mu);
  // Appended, not keyed, so one property can have several hooks waiting at once.
  w_->hooks.push_back(Hook{object, keyOf(address), n, std::move(hook)});
}

std::vector<Call> Model::calls() const {
  std::lock_guard lk(w_->mu);
  return std::vector<Call>(w_->log.begin(), w_->log.end());
}

// Takes neither the gate nor mu, so a hint gets through while calls are hung and leaves no entry
// in the log. Each hint replaces the one before.
void Model::willReadEach(std::span<const PropertyRead> reads) {
  std::lock_guard lk(namedMu_);
  named_.assign(reads.begin(), reads.end());
}

std::vector<PropertyRead> Model::lastNamed() const {
  std::lock_guard lk(namedMu_);
  return named_;
}

void Model::clearCalls() {
  std::lock_guard lk(w_->mu);
  w_->log.clear();
}

void Model::setCallLogLimit(std::size_t limit) {
  std::lock_guard lk(w_->mu);
  // The limit can be lowered but not raised past the built-in one: 100000 becomes 65536. Entries
  // over the new limit are dropped at once, oldest first.
  w_->logLimit = std::min(limit, kCallLogLimit);
  while (w_->log.size() > w_->logLimit) w_->log.pop_front();
  if (w_->log.empty()) std::deque<Call>().swap(w_->log);  // its blocks go too
}

void Model::hang() {
  std::lock_guard lk(w_->gateMu);
  w_->hung = true;
}

void Model::release() {
  std::lock_guard lk(w_->gateMu);
  w_->hung = false;
  // Wakes everyone, because held calls, waitForBlockedCalls and the destructor share this
  // condition variable, each with a condition of its own.
  w_->gateCv.notify_all();
}

std::size_t Model::blockedCalls() const {
  std::lock_guard lk(w_->gateMu);
  return w_->blocked;
}

bool Model::waitForBlockedCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(w_->gateMu);
  // On a timeout the condition is tested once more, so the result tells whether n calls are
  // blocked at that moment.
  return w_->gateCv.wait_for(lk, timeout, [&] { return w_->blocked >= n; });
}

// No value changes and the addresses are not checked against the object. They are queued together
// as one batch, and delivery happens later on the notification thread.
void Model::fire(ObjectID object, const std::vector<PropertyAddress>& addresses) {
  std::lock_guard lk(w_->mu);
  std::vector<std::pair<ObjectID, PropertyAddress>> batch;
  for (const PropertyAddress& a : addresses) batch.emplace_back(object, a);
  w_->enqueue(batch);
}

bool Model::waitForNotifications(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(w_->mu);
  // An empty queue is not enough: a batch already taken off it may still be with its listeners,
  // which delivering shows.
  return w_->notifyCv.wait_for(lk, timeout, [&] { return w_->queue.empty() && !w_->delivering; });
}

std::thread::id Model::notificationThread() const {
  // Needs no lock, since the thread is started in the constructor and joined only in the
  // destructor.
  return w_->notifier.get_id();
}

std::thread::id Model::ioThread() const {
  return w_->io.get_id();
}

std::optional<IoProcStats> Model::ioProcStats(IOProcID id) const {
  std::lock_guard lk(w_->mu);
  auto it = w_->ioProcs.find(id);
  if (it == w_->ioProcs.end()) return std::nullopt;
  // Returns a copy, so the counters do not move on while the caller looks at them.
  return it->second.stats;
}

std::size_t Model::listenerCount() const {
  std::lock_guard lk(w_->mu);
  return w_->listeners.size();
}

namespace {

using nlohmann::json;

// One device as the dump shows it; `engine` when the driver is installed.
json deviceJson(const DeviceRec& d, const driver::Engine* engine) {
  json e;
  e["uid"] = d.description.uid;
  e["id"] = d.id;
  e["name"] = d.description.name;
  // Derived from the id: a known device without an object is listed with id 0 and as not plugged.
  e["plugged"] = d.id != 0;
  e["transport"] = codeText(d.description.transport);
  e["sampleRate"] = d.description.sampleRate;
  e["bufferFrameSize"] = d.description.bufferFrameSize;
  e["outputChannels"] = d.description.outputChannels();
  e["inputChannels"] = d.description.inputChannels();
  e["alive"] = d.description.alive;
  e["hogPid"] = d.description.hogPid;
  json vols = json::object();
  // JSON keys are text, so element 0 appears as "0".
  for (const auto& [el, v] : d.volumes) vols[std::to_string(el)] = v;
  e["volumes"] = vols;
  // The key is left out for a device without a mute. For the driver's device the engine is asked,
  // because setDriverMuteByOther changes the engine and not the description.
  if (d.description.hasMute)
    e["muted"] = d.isDriver && engine ? engine->muted() : d.description.muted;
  if (d.aggregate) e["aggregate"] = true;
  return e;
}

// The companion driver's engine as the dump shows it.
json driverJson(const driver::Engine& engine, const DriverDescription& description) {
  json e;
  e["contractId"] = description.contractId;
  e["version"] = description.version;
  e["level"] = engine.level();
  e["muted"] = engine.muted();
  e["generation"] = engine.generation();
  e["state"] = engine.state();
  e["fallback"] = engine.fallback();
  e["hazardLatched"] = engine.hazardLatched();
  e["virtualSampleRate"] = engine.virtualRate();
  // These keys appear only once the engine has a control record, so a missing targetUid means that
  // none is in force.
  if (const auto& c = engine.control()) {
    e["enabled"] = c->enabled != 0;
    e["targetUid"] = c->targetUid;
    e["outputPair"] = {c->outputLeft, c->outputRight};
    e["ceiling"] = c->ceiling;
    e["mono"] = c->mono != 0;
    e["bassMode"] = c->bassMode;
    e["balance"] = c->balance;
  }
  json writers = json::array();
  // Entries with client 0 are unused and are left out.
  for (const driver::Writer& wr : engine.writers())
    if (wr.client != 0)
      writers.push_back({{"client", wr.client}, {"pid", wr.pid}, {"gaps", wr.gaps}});
  e["writers"] = writers;
  return e;
}

}  // namespace

std::string Model::dump() const {
  std::lock_guard lk(w_->mu);
  World& w = *w_;  // read only; the helpers are not const
  json j;
  j["scenario"] = w.scenario.name;
  j["restarts"] = w.restarts;
  j["defaultOutput"] = w.defaultOutput;
  j["defaultSystemOutput"] = w.defaultSystemOutput;
  json devs = json::array();
  for (const DeviceRec& d : w.devices) devs.push_back(deviceJson(d, w.engine.get()));
  j["devices"] = devs;
  json procs = json::array();
  for (const ProcRec& p : w.processes) {
    json e;
    e["pid"] = p.description.pid;
    e["id"] = p.id;
    e["bundleId"] = p.description.bundleId;
    e["own"] = p.own;
    e["client"] = !p.sessions.empty();  // connected to the server
    if (p.description.reportedRunning) e["reportedRunning"] = *p.description.reportedRunning;
    // For the own process and for sessions the devices come from processDevices; a declared
    // process runs no I/O here, so its description is quoted instead.
    if (p.own || !p.sessions.empty()) {
      json out = json::array(), in = json::array();
      // An id without a device record is skipped, so the list holds only UIDs that can be
      // resolved.
      for (ObjectID id : w.processDevices(p, scope::kOutput))
        if (const DeviceRec* d = w.deviceById(id)) out.push_back(d->description.uid);
      for (ObjectID id : w.processDevices(p, scope::kInput))
        if (const DeviceRec* d = w.deviceById(id)) in.push_back(d->description.uid);
      e["output"] = out;
      e["input"] = in;
    } else {
      e["output"] = p.description.outputDevices;
      e["input"] = p.description.inputDevices;
    }
    procs.push_back(e);
  }
  j["processes"] = procs;
  json ios = json::array();
  for (const auto& [id, io] : w.ioProcs)
    ios.push_back({{"id", id},
                   {"device", io.device},
                   {"started", io.started},
                   {"calls", io.stats.calls},
                   {"remote", io.remote}});
  j["ioProcs"] = ios;
  // Without an installed driver the key is missing, not null.
  if (w.engine) j["driver"] = driverJson(*w.engine, w.scenario.driver);
  j["listeners"] = w.listeners.size();
  j["loggedCalls"] = w.log.size();
  // A client's bundle identifier may be any bytes.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ostrel::simaudio
