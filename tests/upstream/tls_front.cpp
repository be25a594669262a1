#include "upstream/tls_front.hpp"

// Asio's TLS layer is compiled separately like the rest of Asio; only this
// test binary uses it.
#include <boost/asio/ssl/impl/src.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace qf::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Server preference first: h2 whenever the client offers it.
constexpr unsigned char kAlpnWithH2[] = "\x02h2\x08http/1.1";
// ALPN lists put a length byte before each name: \x08 for the eight characters of "http/1.1", \x02
// for "h2".
constexpr unsigned char kAlpnHttp11[] = "\x08http/1.1";

// Owns both objects. The free functions accept null, so destroying a half-filled pair after a
// failed generation is fine.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyAndCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as issuer and as subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension failed");
  // Adds a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void make_self_signed(KeyAndCert& out) {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  if (!out.key || !out.cert) throw std::runtime_error("key generation failed");
  // The version field counts from zero: 2 stands for X.509 v3, the version that allows extensions.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), 1);
  // Valid from an hour ago, so a clock that is slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 24 * 3600);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(out.cert, name);
  // Marks the certificate as a CA, so it can act as the trust anchor in the client's CA file.
  add_extension(out.cert, NID_basic_constraints, "critical,CA:TRUE");
  // Clients match an IP address in a URL against an IP entry here, not a DNS one.
  add_extension(out.cert, NID_subject_alt_name, "IP:127.0.0.1");
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(out.cert, out.key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void* offer_h2) {
  const bool h2 = offer_h2 != nullptr;
  const unsigned char* offered = h2 ? kAlpnWithH2 : kAlpnHttp11;
  // Leaves out the zero that ends the string literal, which isn't part of the list.
  const unsigned offered_size = h2 ? sizeof(kAlpnWithH2) - 1 : sizeof(kAlpnHttp11) - 1;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, offered, offered_size, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake goes on without ALPN, and record_protocol() then
    // stores an empty string.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Delivers the error code as the first tuple element instead of throwing it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Copies until either side goes away.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kUseTuple);
    if (read_error) co_return;
    // Writes all n bytes before the buffer is used for the next read.
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kUseTuple);
    if (write_error) co_return;
  }
}

}  // namespace

struct TlsFront::Impl {
  Impl(unsigned short backend, bool offer_h2) : backend_port(backend), tls(ssl::context::tls_server) {
    make_self_signed(identity);
    SSL_CTX* native = tls.native_handle();
    if (SSL_CTX_use_certificate(native, identity.cert) != 1 || SSL_CTX_use_PrivateKey(native, identity.key) != 1) {
      throw std::runtime_error("TLS context setup failed");
    }
    // The callback's argument only tells whether h2 is offered.
    SSL_CTX_set_alpn_select_cb(native, &select_alpn, offer_h2 ? this : nullptr);
    write_ca_file();
    acceptor.open(tcp::v4());
    // Port 0 asks the system for a free port, which is read back below for url().
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    // An accept is normally still pending, so run() wouldn't return by itself. The join must
    // finish before the members used by the thread are destroyed.
    ioc.stop();
    thread.join();
    std::error_code ignored;
    std::filesystem::remove(ca_path, ignored);
  }

  void write_ca_file() {
    // Process id and object address keep the files of parallel test processes and of several
    // fronts in one process apart.
    ca_path = (std::filesystem::temp_directory_path() / ("qf-test-ca-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem"))
                  .string();
    std::FILE* file = std::fopen(ca_path.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write " + ca_path);
    const bool written = PEM_write_X509(file, identity.cert) == 1;
    std::fclose(file);
    if (!written) throw std::runtime_error("cannot write " + ca_path);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kUseTuple);
      if (error) co_return;
      // Counted before the handshake, so connections whose handshake fails are included and the
      // count can exceed the number of recorded protocols.
      ++accepted;
      asio::co_spawn(ioc, relay(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> relay(tcp::socket socket) {
    ssl::stream<tcp::socket> front(std::move(socket), tls);
    tcp::socket back(ioc);
    auto [handshake_error] = co_await front.async_handshake(ssl::stream_base::server, kUseTuple);
    if (handshake_error) co_return;
    record_protocol(front.native_handle());
    auto [connect_error] = co_await back.async_connect({asio::ip::make_address("127.0.0.1"), backend_port}, kUseTuple);
    if (connect_error) co_return;
    // When one pump ends, the operator cancels the other; both sockets then close as the
    // coroutine's locals go away.
    co_await (pump(front, back) || pump(back, front));
  }

  void record_protocol(SSL* ssl) {
    const unsigned char* data = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &data, &length);
    std::lock_guard lock(mutex);
    chosen.emplace_back(reinterpret_cast<const char*>(data), length);
  }

  unsigned short backend_port;
  KeyAndCert identity;
  ssl::context tls;
  std::string ca_path;
  // Declared after `tls` and so destroyed before it, together with relays still suspended. A
  // single thread runs it, so the coroutines need no strand.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::atomic<std::size_t> accepted{0};
  mutable std::mutex mutex;
  std::vector<std::string> chosen;
  std::thread thread;
};

TlsFront::TlsFront(unsigned short backend_port, bool offer_h2)
    : impl_(std::make_unique<Impl>(backend_port, offer_h2)) {}
TlsFront::~TlsFront() = default;

std::string TlsFront::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// Needs no lock: the path is set before the thread starts and doesn't change afterwards.
const std::string& TlsFront::ca_file() const { return impl_->ca_path; }

std::size_t TlsFront::connections_accepted() const { return impl_->accepted.load(); }

std::vector<std::string> TlsFront::protocols() const {
  // The copy is made under the lock, as the io thread may be appending to the list.
  std::lock_guard lock(impl_->mutex);
  return impl_->chosen;
}

}  // namespace qf::test
