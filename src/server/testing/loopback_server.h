// A server of the library on a free loopback port, serving on a thread of its own until
// the object goes (then stopped and joined). For the server's lab tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "server/server.h"

namespace trelvik::server {

class LoopbackServer {
 public:
  // Binds 127.0.0.1:0 and starts serving; the bind's failure otherwise.
  static Result<std::unique_ptr<LoopbackServer>> Start(Options options = {}) {
    std::unique_ptr<LoopbackServer> s(new LoopbackServer(NewServer(std::move(options))));
    Result<int> port = s->server_->Bind("127.0.0.1:0");
    if (!port) return Fail(port.error());
    s->port_ = *port;
    s->serving_ = std::jthread([raw = s->server_.get()] { (void)raw->Serve(); });
    return s;
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    server_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  Server& server() { return *server_; }
  int port() const { return port_; }

  // GET `path` with `headers`, waiting up to a minute for the answer.
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    return c.Get(path, headers);
  }

 private:
  explicit LoopbackServer(std::unique_ptr<Server> server) : server_(std::move(server)) {}

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::jthread serving_;
};

}  // namespace trelvik::server
