// The artifact server of local runs: the older artifact protocol of the artifact actions,
// served over HTTP, with uploads kept below one directory grouped by run id and artifact
// name. Steps reach it through ACTIONS_RUNTIME_URL (URL()) and must present the run's
// ACTIONS_RUNTIME_TOKEN as a bearer token; any other request gets 401.
//
// Typical use by a command that runs workflows locally:
//
//   jix::artifacts::ServeOptions o;
//   o.path = flag_path;         // empty: a private temporary directory, removed by Stop
//   o.addr = outbound_ip;       // where job containers can reach it
//   o.port = *jix::artifacts::ParsePort(flag_port);
//   o.token = runtime_token;    // the run's ACTIONS_RUNTIME_TOKEN
//   auto server = jix::artifacts::Serve(ctx, o);
//   if (!server) return server.error();   // e.g. the port is taken
//   ... ACTIONS_RUNTIME_URL = (*server)->URL() ...
//   (*server)->Stop(shutdown_ctx);
//
// Thread safety: the accessors may be called from any thread; Stop may be called from any
// thread, more than once, also concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace jix::artifacts {

struct ServeOptions {
  // The directory uploads are kept in, made when missing. Empty = a fresh temporary
  // directory (mode 0700 under TMPDIR) that Stop removes again; never the working directory.
  std::string path;
  // The IP address to listen on and to hand out in URL(); empty = 127.0.0.1.
  std::string addr;
  // The port to listen on; 0 = any free port.
  uint16_t port = 0;
  // The bearer token every request must carry. Required.
  std::string token;
};

class Server {
 public:
  // Stops the server if Stop was not called (with a short grace time).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The directory uploads are kept in.
  const std::string& path() const;
  // True when the directory was made by Serve (and is removed by Stop).
  bool owns_path() const;
  // The address and port listened on (the port as bound, also when 0 was asked for).
  const std::string& addr() const;
  uint16_t port() const;
  // "http://<addr>:<port>/", the value of ACTIONS_RUNTIME_URL for steps.
  std::string URL() const;

  // Stops accepting requests and lets those in flight finish until `ctx` ends; then closes
  // whatever is left. Removes the directory when Serve made it. Returns the context's error
  // when the graceful part ran out of time, or the failure to remove the directory. Later
  // calls return success at once.
  base::Error Stop(const base::Context& ctx);

  class Impl;

 private:
  friend base::Result<std::unique_ptr<Server>> Serve(const base::Context& ctx,
                                                     ServeOptions options);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts serving in the background. Fails, with nothing left behind, when the options are
// incomplete, the directory cannot be made or opened, or the address cannot be listened on
// (a port in use is reported here, not later). The server also stops, as by Stop with a
// short grace time, when `ctx` ends; its log goes to the logger `ctx` carries.
base::Result<std::unique_ptr<Server>> Serve(const base::Context& ctx, ServeOptions options);

// Parses a port given as text ("34567"); "0" means any free port.
base::Result<uint16_t> ParsePort(std::string_view text);

}  // namespace jix::artifacts
