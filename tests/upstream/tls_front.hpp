#pragma once
// A TLS front for tests: terminates TLS on a loopback port with a freshly
// made self-signed certificate for 127.0.0.1, negotiates "h2" (or "http/1.1")
// by ALPN and relays the bytes to a cleartext backend, which tells the two
// apart by the HTTP/2 connection preface. The certificate is written to a
// temporary PEM file so that a client can be told to trust it.
//
//   qf::test::TlsFront front(backend_port);
//   settings.ca_file = front.ca_file();
//   ... send to front.url("/path") ...
//   front.connections_accepted(); front.protocols();

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qf::test {

class TlsFront {
 public:
  // `offer_h2` false: ALPN offers "http/1.1" only, as an upstream without HTTP/2.
  explicit TlsFront(unsigned short backend_port, bool offer_h2 = true);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::string url(const std::string& path) const;
  const std::string& ca_file() const;
  std::size_t connections_accepted() const;
  // The protocol ALPN chose on each completed handshake, in order.
  std::vector<std::string> protocols() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::test
