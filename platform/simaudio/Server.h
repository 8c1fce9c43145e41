// The audio server's socket side: serves one model to client processes on a
// Unix stream socket. Each client connection gets a Session of the model under
// the pid the kernel reports for the peer (never one the client claims) and the
// bundle identifier it reports; its hardware calls are answered in order, its
// listener batches pushed to it, and when it goes away (or breaks the protocol)
// everything it registered goes with it. Control requests (simaudioctl) are
// taken only from the server's own user. A slow client never holds the server:
// its pushed messages queue up to a bound and each write has a time limit;
// past either, that client is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/Result.h"
#include "platform/simaudio/Model.h"

namespace ostrel::simaudio {

struct ServerOptions {
  std::string socketPath;
  std::chrono::milliseconds writeTimeout{2000};    // one message to one client
  std::chrono::milliseconds messageTimeout{5000};  // the rest of a message once it began
  std::size_t maxQueuedBytes = 32u << 20;          // per client
  std::size_t maxConnections = 256;
};

class Server {
 public:
  // The model must outlive the server.
  Server(Model& model, ServerOptions options);
  ~Server();  // stops and closes every connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (the socket is open to every user, as an audio server is);
  // the reason when the path is in use by a live server or cannot be bound.
  foundation::Result<void> start();
  // Serves until stop(); call after start().
  void run();
  // Ends run() from any thread; safe to call more than once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::simaudio
