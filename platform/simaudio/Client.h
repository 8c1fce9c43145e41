// A client of the audio server (simaudiod): a Hal that forwards every call over
// the server's Unix socket. Property values travel typed and come back as local
// references; listeners are called on the client's own notification thread and
// I/O procedures on its own I/O thread, with buffers in the device's layout.
// It connects on first use; when no server answers, calls fail as they do while
// an audio server is stopped ('stop', hasProperty false) within the time limit.
// A lost connection is taken up again by the next call (or, while listeners
// wait on the system object, in the background) and is heard as a service
// restart: listeners on other objects and I/O procedures are gone, the system
// object's listeners hear 'srst'. Safe to use from several threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/simaudio/Hal.h"

namespace ostrel::simaudio {

// Where the server listens, under the system root.
inline constexpr const char* kServerSocket = "/private/var/run/simaudiod.sock";
// A client process finds the server under this root when it is set (tests
// point their programs at a server of their own this way).
inline constexpr const char* kSystemRootVariable = "CORVALE_SYSTEM_ROOT";

// The socket a client uses: kServerSocket under $CORVALE_SYSTEM_ROOT when set,
// else under the process's system root.
std::string clientSocketPath();

struct ClientOptions {
  std::string socketPath;                   // empty: clientSocketPath()
  std::optional<std::string> bundleId;      // nothing: the main bundle's identifier, if any
  std::chrono::milliseconds timeout{2000};  // for connecting and for each call
  // A presence check brings the property's size and value along, kept this
  // long for the same thread's next size and value calls; 0 reads nothing
  // ahead (one request per call).
  std::chrono::milliseconds readAhead{20};
};

std::shared_ptr<Hal> connectToServer(ClientOptions options = {});

// The id of the process serving `socketPath`, as the kernel reports it for the
// socket's peer; nothing when no server takes the connection within `timeout`.
// The connection is closed again without a greeting.
std::optional<int> serverProcessId(const std::string& socketPath,
                                   std::chrono::milliseconds timeout);

// One control request (a JSON object) on a connection of its own.
struct ControlReply {
  bool reached = false;   // the server answered
  bool done = false;      // and did what was asked
  bool tooLarge = false;  // not sent: the request is over the server's limit
  std::string text;       // its answer (JSON state) or why not
};
ControlReply sendControl(const std::string& socketPath, const std::string& requestJson,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace ostrel::simaudio
