#pragma once

// A TLS front for a plain HTTP program: it terminates TLS with a test identity on a loopback port
// and relays the bytes of each connection to and from the program, so that the fake model server
// can stand in for a remote upstream reached over HTTPS. Runs on a thread of its own.

#include "support/scripted_server.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace quorvant::testing {

class TlsFront {
 public:
  // Listens on 127.0.0.1, port 0, and relays to `backend_port` on 127.0.0.1.
  TlsFront(const test::TlsIdentity& identity, std::uint16_t backend_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvant::testing
