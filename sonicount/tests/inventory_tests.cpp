/*
 * Runs the tool's run() inside the test process against a fake server and compares the exit status
 * and output text exactly. Each test fills ProcessHal with plain client records, which the fake
 * turns into object ids and property reads; a missing field becomes a read error. runTool()
 * supplies string streams and a fixed own pid. The shared fixture also checks that a test leaves
 * no additional cf::Value objects alive.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "sonicount/Inventory.h"

namespace {

using namespace ostrel;
using simaudio::ObjectID;
using simaudio::OSStatus;
using simaudio::PropertyAddress;

// An empty field means that reading the property fails, which is different from a value of 0. The
// tests initialize records by position, so changing the field order changes their meaning: pid,
// bundle, running, input, output.
struct Client {
  std::optional<std::int32_t> pid;
  std::optional<std::string> bundle;
  std::optional<std::uint32_t> running, input, output;
};

// A server that knows only process objects.
class ProcessHal : public simaudio::Hal {
 public:
  std::vector<Client> clients;
  bool listUnreadable = false;
  // Bytes reported beyond the last whole id. One client with 2 extra bytes makes a list of 6.
  std::uint32_t extraListBytes = 0;

  bool hasProperty(ObjectID, const PropertyAddress&) override { return true; }
  OSStatus isPropertySettable(ObjectID, const PropertyAddress&, bool& s) override {
    s = false;
    return 0;
  }
  OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& a, std::uint32_t,
                               const void*, std::uint32_t& size) override {
    if (object != simaudio::kSystemObject || a.selector != simaudio::selector::kProcesses)
      return simaudio::status::kUnknownProperty;
    // The size query is the first call readProcessList() makes, so failing here is enough to make
    // the whole list unreadable.
    if (listUnreadable) return simaudio::status::kUnspecified;
    size = std::uint32_t(clients.size() * 4) + extraListBytes;
    return 0;
  }
  OSStatus getPropertyData(ObjectID object, const PropertyAddress& a, std::uint32_t, const void*,
                           std::uint32_t& size, void* data) override {
    namespace sel = simaudio::selector;
    if (object == simaudio::kSystemObject) {
      std::uint32_t needed = std::uint32_t(clients.size() * 4) + extraListBytes;
      // The caller's buffer has to hold the extra bytes too, not just the whole ids.
      if (size < needed) return simaudio::status::kBadPropertySize;
      // Also clears the extra tail bytes, which no id fills.
      std::memset(data, 0, needed);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        // Object ids are positions plus 100: the third client is 102, and the lookup below
        // subtracts the same 100. Change both together.
        ObjectID id = ObjectID(100 + i);
        std::memcpy(static_cast<char*>(data) + 4 * i, &id, 4);
      }
      size = needed;
      return 0;
    }
    // Must come before the indexing below, since an id under 100 would wrap around to a huge
    // index.
    if (object < 100 || object >= 100 + clients.size()) return simaudio::status::kBadObject;
    const Client& c = clients[object - 100];
    // Generic because the pid is signed and the state fields are unsigned; both are 4 bytes wide,
    // which is the size readWord() insists on.
    auto word = [&](auto field) -> OSStatus {
      if (!field) return simaudio::status::kUnknownProperty;
      std::memcpy(data, &*field, 4);
      size = 4;
      return 0;
    };
    if (a.selector == sel::kProcessPid) return word(c.pid);
    if (a.selector == sel::kProcessRunning) return word(c.running);
    if (a.selector == sel::kProcessRunningInput) return word(c.input);
    if (a.selector == sel::kProcessRunningOutput) return word(c.output);
    if (a.selector == sel::kProcessBundleId) {
      if (!c.bundle) return simaudio::status::kUnknownProperty;
      // The temporary value is gone after this statement, so the reference handed out needs a
      // count of its own. getString() adopts and releases it; if it did not, the fixture's live
      // count would show the leak.
      const void* ref = cf::Value::string(*c.bundle).retainedRef();
      std::memcpy(data, &ref, sizeof ref);
      size = sizeof ref;
      return 0;
    }
    return simaudio::status::kUnknownProperty;
  }
  // The overrides from here on exist only to make the class concrete; run() calls none of them.
  OSStatus setPropertyData(ObjectID, const PropertyAddress&, std::uint32_t, const void*) override {
    return simaudio::status::kIllegalOperation;
  }
  OSStatus addPropertyListener(ObjectID, const PropertyAddress&, simaudio::PropertyListenerProc,
                               void*) override {
    return 0;
  }
  OSStatus removePropertyListener(ObjectID, const PropertyAddress&, simaudio::PropertyListenerProc,
                                  void*) override {
    return 0;
  }
  OSStatus createProcessTap(const cf::Value&, ObjectID&) override { return -1; }
  OSStatus destroyProcessTap(ObjectID) override { return -1; }
  OSStatus createAggregateDevice(const cf::Value&, ObjectID&) override { return -1; }
  OSStatus destroyAggregateDevice(ObjectID) override { return -1; }
  OSStatus createIOProc(ObjectID, simaudio::IOProc, void*, simaudio::IOProcID&) override {
    return -1;
  }
  OSStatus startDevice(ObjectID, simaudio::IOProcID) override { return -1; }
  OSStatus stopDevice(ObjectID, simaudio::IOProcID) override { return -1; }
  OSStatus destroyIOProc(ObjectID, simaudio::IOProcID) override { return -1; }
};

// A client listed with this pid stands for the tool itself, which both reading modes must leave
// out.
constexpr int kOwnPid = 4242;

struct Outcome {
  int status;
  std::string out, err;
};

// A null hal stands for a server that could not be reached.
Outcome runTool(ProcessHal* hal, std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = sonicount::run(hal, args, kOwnPid, out, err);
  return {status, out.str(), err.str()};
}

class Sonicount : public ::testing::Test {
 protected:
  // TearDown() compares with this starting count rather than with zero, so objects that existed
  // before the test do not matter. The client records hold plain strings and add nothing to the
  // count.
  void SetUp() override { live_ = cf::Value::liveObjects(); }
  void TearDown() override { EXPECT_EQ(cf::Value::liveObjects(), live_); }
  ProcessHal hal_;
  std::int64_t live_ = 0;
};

// The skipped clients leave the status at 0: in the listing, a missing or zero pid is no error.
// Client 514 ends in a carriage return, which becomes a trailing space that is kept, not trimmed.
TEST_F(Sonicount, ListsEachClientOnOneLine) {
  hal_.clients = {
      {512, "com.example.player", 1, 0, 1},
      {513, std::nullopt, 1, 1, 0},                  // unreadable bundle: "-"
      {514, "com.example\tweird\nname\r", 1, 0, 1},  // kept on one line
      {515, "com.example.quiet", 1, std::nullopt,
       std::nullopt},                    // unread input/output take running
      {kOwnPid, "sonicount", 1, 0, 1},   // never listed
      {0, "zero", 1, 0, 1},              // skipped
      {std::nullopt, "nopid", 1, 0, 1},  // skipped
  };
  Outcome r = runTool(&hal_, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "512\tcom.example.player\t1\t0\t1\n"
            "513\t-\t1\t1\t0\n"
            "514\tcom.example weird name \t1\t0\t1\n"
            "515\tcom.example.quiet\t1\t1\t1\n");
  EXPECT_EQ(r.err, "");
}

// Covers each way a state becomes unknown. In the first case the missing input takes running's 0,
// so only the output contradicts it.
TEST_F(Sonicount, InconsistentStatesAreUnknownAndListingGoesOn) {
  std::vector<Client> unknowns = {
      {600, "a", 0, std::nullopt, 1},  // running 0 with output 1
      {601, "b", std::nullopt, 0, 0},  // running unreadable
      {602, "c", 2, 0, 0},             // running above 1
      {603, "d", 1, 2, 0},             // input above 1
      {604, "e", 0, 1, 0},             // running 0 with input 1
  };
  for (const Client& c : unknowns) {
    // The sound client comes second, so its row proves that the loop went on after the unknown
    // one.
    hal_.clients = {c, {700, "ok", 0, 0, 0}};
    Outcome r = runTool(&hal_, {});
    SCOPED_TRACE(*c.pid);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, std::to_string(*c.pid) + "\t" + *c.bundle +
                         "\tunknown\tunknown\tunknown\n700\tok\t0\t0\t0\n");
    EXPECT_EQ(r.err, "Corvale audio inventory: overall IO state is unavailable for PID " +
                         std::to_string(*c.pid) + "\n");
  }
}

// Status 2 is reached by a failing size query in either mode and by a null hal. A readable list of
// size 0 is a success instead: the listing prints nothing, while the scan still prints its word.
TEST_F(Sonicount, ListUnreadableOrEmpty) {
  hal_.listUnreadable = true;
  EXPECT_EQ(runTool(&hal_, {}).status, 2);
  EXPECT_EQ(runTool(&hal_, {"--uninstall-reload-scan"}).status, 2);
  EXPECT_EQ(runTool(nullptr, {}).status, 2);
  hal_.listUnreadable = false;
  Outcome r = runTool(&hal_, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = runTool(&hal_, {"--uninstall-reload-scan"});
  EXPECT_EQ(r.out, "empty\n");
}

// One client and 2 extra bytes give 6. The listing keeps 6 / 4 = 1 entry; the scan sees a
// remainder of 2 and stops before looking at any client.
TEST_F(Sonicount, PartialEntriesAreDroppedWhenListingButRefusedByTheScan) {
  hal_.clients = {{512, "com.example.player", 1, 0, 1}};
  hal_.extraListBytes = 2;
  Outcome r = runTool(&hal_, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "512\tcom.example.player\t1\t0\t1\n");
  r = runTool(&hal_, {"--uninstall-reload-scan"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

TEST_F(Sonicount, ReloadScan) {
  struct Case {
    const char* name;
    std::vector<Client> clients;
    int status;
    const char* out;
  };
  // The two cases that mix a missing pid with a valid client differ only in order: the bad pid
  // first gives 3, the external client first ends the scan with 0. Client 78 has every state at 0
  // and still counts, because the scan does not read running state.
  const Case cases[] = {
      {"only app and tool",
       {{kOwnPid, "x", 1, 0, 1}, {77, "com.quarrytone.corvale", 1, 0, 1}},
       0,
       "empty\n"},
      {"one more client",
       {{77, "com.quarrytone.corvale", 1, 0, 1}, {78, "com.example.player", 0, 0, 0}},
       0,
       "external\n"},
      {"app prefix is not the app",
       {{77, "com.quarrytone.corvale.helper", 1, 0, 1}},
       0,
       "external\n"},
      {"unreadable bundle is external", {{79, std::nullopt, 1, 0, 1}}, 0, "external\n"},
      {"unreadable pid first", {{std::nullopt, "a", 1, 0, 1}, {80, "b", 1, 0, 1}}, 3, ""},
      {"external met first wins",
       {{80, "b", 1, 0, 1}, {std::nullopt, "a", 1, 0, 1}},
       0,
       "external\n"},
      {"pid zero", {{0, "a", 1, 0, 1}}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hal_.clients = c.clients;
    Outcome r = runTool(&hal_, {"--uninstall-reload-scan"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Sonicount, UsageErrorsPrintNothing) {
  // With a client present, an argument list wrongly accepted as a reading mode would print
  // something and fail the checks below.
  hal_.clients = {{512, "com.example.player", 1, 0, 1}};
  const std::vector<std::vector<std::string>> bad = {{"--self-testx"},
                                                     {"--Self-Test"},
                                                     {"--uninstall-reload-scan", "x"},
                                                     {"--uninstall-reload-scan "},
                                                     {"-h"},
                                                     {""},
                                                     {"--self-test", "--self-test"}};
  for (const auto& args : bad) {
    Outcome r = runTool(&hal_, args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // The self-test must work without a server, so it gets a null hal.
  Outcome r = runTool(nullptr, {"--self-test"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
