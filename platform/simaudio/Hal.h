// The audio hardware layer as Corvale's audio code sees it: numbered objects
// with properties addressed by selector, scope and element, property
// listeners, and I/O procedures. Two implementations share this interface: the
// in-process model (tests) and the client of the shared server (production).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/cf/Value.h"

namespace ostrel::simaudio {

using ObjectID = std::uint32_t;
using OSStatus = std::int32_t;

constexpr std::uint32_t fourCC(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) |
         (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

struct PropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = 0;
  std::uint32_t element = 0;
  friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// One property of one object, as a reader names what it reads next.
struct PropertyRead {
  ObjectID object = 0;
  PropertyAddress address;
  friend bool operator==(const PropertyRead&, const PropertyRead&) = default;
};

// The properties `addresses` of `object`, in order.
inline std::vector<PropertyRead> readsOf(ObjectID object,
                                         std::span<const PropertyAddress> addresses) {
  std::vector<PropertyRead> reads;
  reads.reserve(addresses.size());
  for (const PropertyAddress& address : addresses) reads.push_back({object, address});
  return reads;
}

inline constexpr ObjectID kSystemObject = 1;
inline constexpr ObjectID kUnknownObject = 0;

// Status codes of the hardware layer.
namespace status {
inline constexpr OSStatus kNoError = 0;
inline constexpr OSStatus kUnspecified = OSStatus(fourCC("what"));
inline constexpr OSStatus kUnknownProperty = OSStatus(fourCC("who?"));
inline constexpr OSStatus kBadPropertySize = OSStatus(fourCC("!siz"));
inline constexpr OSStatus kIllegalOperation = OSStatus(fourCC("nope"));
inline constexpr OSStatus kBadObject = OSStatus(fourCC("!obj"));
inline constexpr OSStatus kBadDevice = OSStatus(fourCC("!dev"));
inline constexpr OSStatus kUnsupportedFormat = OSStatus(fourCC("!dat"));
inline constexpr OSStatus kNotRunning = OSStatus(fourCC("stop"));
inline constexpr OSStatus kUnsupportedOperation = OSStatus(fourCC("unop"));
inline constexpr OSStatus kPermissions = OSStatus(fourCC("!hog"));
}  // namespace status

// Scopes and the main element.
namespace scope {
inline constexpr std::uint32_t kGlobal = fourCC("glob");
inline constexpr std::uint32_t kOutput = fourCC("outp");
inline constexpr std::uint32_t kInput = fourCC("inpt");
}  // namespace scope
inline constexpr std::uint32_t kMainElement = 0;

// A listener registered with a wildcard field hears every value of that field.
inline constexpr std::uint32_t kWildcard = fourCC("****");
inline constexpr std::uint32_t kWildcardElement = 0xFFFFFFFFu;

// Selectors Corvale reads and writes.
namespace selector {
// system object
inline constexpr std::uint32_t kDevices = fourCC("dev#");
inline constexpr std::uint32_t kDefaultOutput = fourCC("dOut");
inline constexpr std::uint32_t kDefaultSystemOutput = fourCC("sOut");
inline constexpr std::uint32_t kProcesses = fourCC("prs#");
inline constexpr std::uint32_t kTranslatePidToProcess = fourCC("id2p");
inline constexpr std::uint32_t kServiceRestarted = fourCC("srst");
// devices
inline constexpr std::uint32_t kName = fourCC("lnam");
inline constexpr std::uint32_t kModel = fourCC("lmod");
inline constexpr std::uint32_t kManufacturer = fourCC("lmak");
inline constexpr std::uint32_t kUid = fourCC("uid ");
inline constexpr std::uint32_t kNominalSampleRate = fourCC("nsrt");
inline constexpr std::uint32_t kActualSampleRate = fourCC("asrt");
inline constexpr std::uint32_t kBufferFrameSize = fourCC("fsiz");
inline constexpr std::uint32_t kBufferFrameSizeRange = fourCC("fsz#");
inline constexpr std::uint32_t kTransportType = fourCC("tran");
inline constexpr std::uint32_t kStreamConfiguration = fourCC("slay");
inline constexpr std::uint32_t kStreams = fourCC("stm#");
inline constexpr std::uint32_t kAlive = fourCC("livn");
inline constexpr std::uint32_t kCanBeDefault = fourCC("dflt");
inline constexpr std::uint32_t kCanBeSystemDefault = fourCC("sflt");
inline constexpr std::uint32_t kPreferredStereoChannels = fourCC("dch2");
inline constexpr std::uint32_t kHogMode = fourCC("oink");
inline constexpr std::uint32_t kVolumeScalar = fourCC("volm");
inline constexpr std::uint32_t kMute = fourCC("mute");
inline constexpr std::uint32_t kControls = fourCC("ctrl");
inline constexpr std::uint32_t kCustomPropertyInfo = fourCC("cust");
inline constexpr std::uint32_t kAvailableNominalSampleRates = fourCC("nsr#");
// every object
inline constexpr std::uint32_t kOwnedObjects = fourCC("ownd");
// streams
inline constexpr std::uint32_t kTerminalType = fourCC("term");
inline constexpr std::uint32_t kStreamDirection = fourCC("sdir");  // 0 output, 1 input
// control objects
inline constexpr std::uint32_t kClass = fourCC("clas");
inline constexpr std::uint32_t kControlScope = fourCC("cscp");
inline constexpr std::uint32_t kControlElement = fourCC("celm");
inline constexpr std::uint32_t kScalarValue = fourCC("lcsv");
// process objects
inline constexpr std::uint32_t kProcessRunningOutput = fourCC("piro");
inline constexpr std::uint32_t kProcessRunningInput = fourCC("piri");
inline constexpr std::uint32_t kProcessRunning = fourCC("pir?");
inline constexpr std::uint32_t kProcessPid = fourCC("ppid");
inline constexpr std::uint32_t kProcessBundleId = fourCC("pbid");
inline constexpr std::uint32_t kProcessDevices = fourCC("pdv#");
// process taps and aggregate devices
inline constexpr std::uint32_t kTapDescription = fourCC("tdsc");
inline constexpr std::uint32_t kAggregateComposition = fourCC("acom");
// the companion driver's custom properties (values travel as data references)
inline constexpr std::uint32_t kDriverBuildIdentity = fourCC("CRbi");
inline constexpr std::uint32_t kDriverClientSafety = fourCC("CRcl");
inline constexpr std::uint32_t kDriverSourceActivity = fourCC("CRsa");
inline constexpr std::uint32_t kDriverVolumeState = fourCC("CRvs");
inline constexpr std::uint32_t kDriverGuardedScalar = fourCC("CRgs");
inline constexpr std::uint32_t kDriverEngineControl = fourCC("CRen");
inline constexpr std::uint32_t kDriverEngineStats = fourCC("CRes");
inline constexpr std::uint32_t kDriverReservedCt = fourCC("CRct");
inline constexpr std::uint32_t kDriverReservedPcm = fourCC("vpcm");
}  // namespace selector

// Values of 'clas', 'term' and 'tran' that Corvale tells apart.
namespace classid {
inline constexpr std::uint32_t kSystem = fourCC("asys");
inline constexpr std::uint32_t kDevice = fourCC("adev");
inline constexpr std::uint32_t kAggregateDevice = fourCC("aagg");
inline constexpr std::uint32_t kStream = fourCC("astr");
inline constexpr std::uint32_t kVolumeControl = fourCC("vlme");
inline constexpr std::uint32_t kProcess = fourCC("clnt");
inline constexpr std::uint32_t kTap = fourCC("tcls");
}  // namespace classid
namespace terminal {
inline constexpr std::uint32_t kSpeaker = fourCC("spkr");
inline constexpr std::uint32_t kHeadphones = fourCC("hdph");
inline constexpr std::uint32_t kLine = fourCC("line");
inline constexpr std::uint32_t kDigital = fourCC("spdf");
inline constexpr std::uint32_t kMicrophone = fourCC("micr");
}  // namespace terminal
namespace transport {
inline constexpr std::uint32_t kBuiltIn = fourCC("bltn");
inline constexpr std::uint32_t kUsb = fourCC("usb ");
inline constexpr std::uint32_t kDisplayPort = fourCC("dprt");
inline constexpr std::uint32_t kHdmi = fourCC("hdmi");
inline constexpr std::uint32_t kVirtual = fourCC("virt");
inline constexpr std::uint32_t kAggregate = fourCC("grup");
}  // namespace transport

// The companion driver's device.
inline constexpr const char* kDriverDeviceUid = "com.quarrytone.corvale.device";

// Listener: called with a batch of changed addresses on a notification thread.
using PropertyListenerProc = OSStatus (*)(ObjectID object, std::uint32_t count,
                                          const PropertyAddress* addresses, void* client);

// One buffer of an I/O cycle: 16 bytes, as in a stream-configuration property.
struct Buffer {
  std::uint32_t channels = 0;
  std::uint32_t byteSize = 0;
  void* data = nullptr;
};
static_assert(sizeof(Buffer) == 16);

// A buffer list: a count, then `count` buffers.
struct BufferList {
  std::uint32_t count = 0;
  Buffer buffers[1];
};
static_assert(sizeof(BufferList) == 24);

struct TimeStamp {
  double sampleTime = 0;
  std::uint64_t hostTime = 0;
};

using IOProc = OSStatus (*)(ObjectID device, const TimeStamp* now, const BufferList* input,
                            const TimeStamp* inputTime, BufferList* output,
                            const TimeStamp* outputTime, void* client);
using IOProcID = std::uint64_t;  // 0 is none

// A property value that is one reference-counted value travels as a
// pointer-sized reference (cf::Value::retainedRef); the reader owns what it gets.
class Hal {
 public:
  virtual ~Hal() = default;

  virtual bool hasProperty(ObjectID object, const PropertyAddress& address) = 0;
  virtual OSStatus isPropertySettable(ObjectID object, const PropertyAddress& address,
                                      bool& settable) = 0;
  virtual OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                       std::uint32_t qualifierSize, const void* qualifier,
                                       std::uint32_t& size) = 0;
  virtual OSStatus getPropertyData(ObjectID object, const PropertyAddress& address,
                                   std::uint32_t qualifierSize, const void* qualifier,
                                   std::uint32_t& size, void* data) = 0;
  virtual OSStatus setPropertyData(ObjectID object, const PropertyAddress& address,
                                   std::uint32_t size, const void* data) = 0;
  // A hint: the calling thread is about to check, size and read these
  // properties of `object` (no qualifier), in this order. A layer whose calls
  // are costly may fetch all their answers at once; every call still answers
  // as it would without the hint. The in-process model ignores it.
  void willRead(ObjectID object, std::span<const PropertyAddress> addresses) {
    willReadEach(readsOf(object, addresses));
  }
  // The same hint for properties of several objects, in this order.
  virtual void willReadEach(std::span<const PropertyRead> reads) { (void)reads; }

  // True when every call made now honours this thread's CallLimit: it waits
  // on nothing but its own answer. The in-process model does not.
  virtual bool boundsCalls() const { return false; }

  virtual OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address,
                                       PropertyListenerProc proc, void* client) = 0;
  // Once removal returns (outside a listener call), the listener is not running
  // and is not called again.
  virtual OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address,
                                          PropertyListenerProc proc, void* client) = 0;

  // Process taps and aggregate devices, described by property-list dictionaries.
  virtual OSStatus createProcessTap(const cf::Value& description, ObjectID& tap) = 0;
  virtual OSStatus destroyProcessTap(ObjectID tap) = 0;
  virtual OSStatus createAggregateDevice(const cf::Value& description, ObjectID& device) = 0;
  virtual OSStatus destroyAggregateDevice(ObjectID device) = 0;

  virtual OSStatus createIOProc(ObjectID device, IOProc proc, void* client, IOProcID& id) = 0;
  virtual OSStatus startDevice(ObjectID device, IOProcID id) = 0;
  virtual OSStatus stopDevice(ObjectID device, IOProcID id) = 0;
  virtual OSStatus destroyIOProc(ObjectID device, IOProcID id) = 0;
};

// The process-wide connection to the shared audio server (production).
std::shared_ptr<Hal> systemHal();

}  // namespace ostrel::simaudio
