#include "net/tls_client.hpp"

#include "net/control_escape.hpp"
#include "net/http_answer.hpp"
#include "net/http_client.hpp"
#include "net/interruptible.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace libtavo {
namespace {

using Clock = std::chrono::steady_clock;

// A wait looks at the call this often: an abandoned call's cut waits for the library's socket
// mutex, which the library's send holds through the tunnel and the handshake.
constexpr int kSliceMs = 16;

// The head of a proxy's answer to CONNECT, interim answers included, is read up to this size.
constexpr std::size_t kMaxProxyHead = 16384;

Clock::duration Timeout(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

enum class Wait { Ready, TimedOut, Abandoned, Failed, TooLong };

// Waits until `fd` is ready for `events`, in slices, until `deadline`.
Wait AwaitSocket(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (WorkAbandoned()) return Wait::Abandoned;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Wait::TimedOut;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms < kSliceMs ? static_cast<int>(ms) + 1 : kSliceMs);
    if (n > 0) return Wait::Ready;
    if (n < 0 && errno != EINTR) return Wait::Failed;
  }
}

// The CONNECT request, written as the library writes it, with the proxy's credentials alone.
Wait SendToProxy(int fd, std::string_view data, Clock::duration timeout) {
  while (!data.empty()) {
    const Wait w = AwaitSocket(fd, POLLOUT, Clock::now() + timeout);
    if (w != Wait::Ready) return w;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Wait::Failed;
    if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Wait::Ready;
}

// The next line of the proxy's answer, without its CRLF or LF; read a byte at a time, so that nothing
// of the tunnel after the answer is taken, and counted against `budget`, what is left of the head's
// bound (TooLong once a byte more is needed). A wait that does not end in a line says why: the
// socket's, or Failed for a connection that fails or ends, a line too long or one holding a CR.
Wait ReadProxyLine(int fd, Clock::duration timeout, std::string& line, std::size_t& budget) {
  line.clear();
  for (;;) {
    if (budget == 0) return Wait::TooLong;
    if (const Wait w = AwaitSocket(fd, POLLIN, Clock::now() + timeout); w != Wait::Ready) return w;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return Wait::Failed;
    --budget;
    if (byte == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.find('\r') == std::string::npos ? Wait::Ready : Wait::Failed;
    }
    if (line.size() + 1 >= kMaxAnswerLine) return Wait::Failed;  // no room left for its LF
    line += byte;
  }
}

void SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Sets the server name that the handshake sends and the host that the certificate must name, for
// `host` read without the root's trailing dot ("a.test." is "a.test", as curl reads it). An address
// (IPv4 or IPv6) sends no name and matches only an address entry of its own family. A name is sent,
// and matched by OpenSSL's own host check: case aside, a wildcard only as the whole leftmost label
// with two labels after it, the common name only when the certificate names no DNS host; the
// certificate may spell it with the dot too. A mismatch is left in the verification result. False
// for a host with an empty label, which names no server, or one that OpenSSL does not take.
bool SetServerName(SSL* ssl, std::string_view host, bool verify) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string name(host);
  X509_VERIFY_PARAM* const param = SSL_get0_param(ssl);
  unsigned char address[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, name.c_str(), address) == 1) {
    return !verify || X509_VERIFY_PARAM_set1_ip(param, address, sizeof(in_addr)) == 1;
  }
  if (::inet_pton(AF_INET6, name.c_str(), address) == 1) {
    return !verify || X509_VERIFY_PARAM_set1_ip(param, address, sizeof(in6_addr)) == 1;
  }
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) return false;
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return false;
  if (!verify) return true;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string rooted = name + ".";
  return X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1 &&
         X509_VERIFY_PARAM_add1_host(param, rooted.data(), rooted.size()) == 1;
}

}  // namespace

TlsClient::~TlsClient() = default;

std::string ProxyRefusalText(int status, std::string_view sent_reason, std::string_view proxy_host, int proxy_port) {
  std::string reason = HttpStatusReason(status);
  if (reason.empty()) reason = EscapeControlCharacters(sent_reason);
  return fmt::format("{}: {}, from the proxy {}:{}", status, reason, proxy_host, proxy_port);
}

}  // namespace libtavo

// The library's SSLClient calls the members below through its PLT; the module's definitions take
// their place in the process (the module comes first in the lookup scope of the libraries it loads),
// as read_response_line does (http_answer.cpp).

// The tunnel of an https exchange through a proxy (CONNECT), opened while the library's send holds
// the client's socket mutex. The library's own definition waits for the proxy's answer for the whole
// read time-out, beyond the reach of the runner's cut (which takes that mutex), and locks the mutex
// again, for good, when the answer says the connection closes. This one sends the proxy's credentials
// alone (the service's go in the requests inside the tunnel). A 2xx answer opens the tunnel, whatever
// it says of the connection (that is the proxy's connection after the tunnel). Any other final answer
// is the exchange's answer (its status and reason; the socket is closed), and the module's client
// records it as a refusal that ends the call. Interim answers are skipped; the head of the answer is
// bounded (kMaxProxyHead). Every wait ends within a slice once nobody waits for the call.
__attribute__((visibility("default"))) bool httplib::SSLClient::connect_with_proxy(Socket& socket, Response& res,
                                                                                   bool& success, Error& error) {
  using libtavo::Wait;
  auto* const module_client = dynamic_cast<libtavo::TlsClient*>(this);
  const auto close = [&] {
    shutdown_socket(socket);
    close_socket(socket);
  };
  // A wait that ended otherwise than ready: the socket is closed and the exchange has no answer.
  const auto fail = [&](Wait wait, Error otherwise) {
    close();
    error = wait == Wait::Abandoned ? Error::Canceled : otherwise;
    success = false;
    if (wait == Wait::TooLong && module_client != nullptr) {
      module_client->set_tunnel_failure(fmt::format("Response error: the answer to CONNECT runs over {} bytes, from the proxy {}:{}",
                                                    libtavo::kMaxProxyHead, proxy_host_, proxy_port_));
    }
    return false;
  };
  std::string request = "CONNECT " + host_and_port_ + " HTTP/1.1\r\nAccept: */*\r\nHost: " +
                        (port_ == 443 ? host_ : host_and_port_) + "\r\n";
  if (module_client != nullptr) {
    if (!module_client->tunnel_authorization().empty()) {
      request += "Proxy-Authorization: " + module_client->tunnel_authorization() + "\r\n";
    }
  } else if (!proxy_basic_auth_username_.empty() && !proxy_basic_auth_password_.empty()) {
    request += "Proxy-Authorization: " +
               make_basic_authentication_header(proxy_basic_auth_username_, proxy_basic_auth_password_, true).second +
               "\r\n";
  } else if (!proxy_bearer_token_auth_token_.empty()) {
    request += "Proxy-Authorization: Bearer " + proxy_bearer_token_auth_token_ + "\r\n";
  }
  request += "User-Agent: cpp-httplib/" CPPHTTPLIB_VERSION "\r\n\r\n";
  const auto write_timeout = libtavo::Timeout(write_timeout_sec_, write_timeout_usec_);
  if (const Wait w = libtavo::SendToProxy(socket.sock, request, write_timeout); w != Wait::Ready) {
    return fail(w, Error::Write);
  }

  const auto timeout = libtavo::Timeout(read_timeout_sec_, read_timeout_usec_);
  std::size_t budget = libtavo::kMaxProxyHead;
  std::string status_line;
  std::string line;
  int status = -1;
  do {  // interim answers are skipped
    if (const Wait w = libtavo::ReadProxyLine(socket.sock, timeout, status_line, budget); w != Wait::Ready) {
      return fail(w, Error::Read);
    }
    status = libtavo::StatusLineStatus(status_line);
    if (status < 0) return fail(Wait::Failed, Error::Read);
    do {  // the fields, which the proxy's answer needs none of
      if (const Wait w = libtavo::ReadProxyLine(socket.sock, timeout, line, budget); w != Wait::Ready) {
        return fail(w, Error::Read);
      }
    } while (!line.empty());
  } while (libtavo::IsInterimStatus(status));
  if (status >= 200 && status <= 299) return true;
  close();
  res.version.assign(status_line, 0, 8);
  res.status = status;
  res.reason.assign(status_line.size() > 12 ? status_line.substr(13) : std::string());
  if (module_client != nullptr) {
    module_client->set_tunnel_failure(libtavo::ProxyRefusalText(status, res.reason, proxy_host_, proxy_port_));
  }
  success = true;
  return false;
}

// The TLS handshake of a new connection (direct, or inside a proxy's tunnel), also run while the
// library's send holds the socket mutex. The library's own waits for each step of the handshake up to
// the connection time-out, so a server that sends its handshake slowly held the runner's cut for as
// long as it liked. This one does the same steps (the server's name sent, the certificate checked
// against the store and the host once the handshake is done) and waits in slices that end once
// nobody waits for the call (Canceled). OpenSSL checks the host (SetServerName), never the library's
// looser verify_host.
__attribute__((visibility("default"))) bool httplib::SSLClient::initialize_ssl(Socket& socket, Error& error) {
  using libtavo::Wait;
  SSL* ssl = nullptr;
  {
    std::lock_guard<std::mutex> guard(ctx_mutex_);
    ssl = SSL_new(ctx_);
  }
  const auto fail = [&](Error e) {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      std::lock_guard<std::mutex> guard(ctx_mutex_);
      SSL_free(ssl);
    }
    libtavo::SetNonBlocking(socket.sock, false);
    shutdown_socket(socket);
    close_socket(socket);
    error = e;
    return false;
  };
  if (ssl == nullptr) return fail(Error::SSLConnection);
  libtavo::SetNonBlocking(socket.sock, true);
  BIO* const bio = BIO_new_socket(static_cast<int>(socket.sock), BIO_NOCLOSE);
  if (bio == nullptr) return fail(Error::SSLConnection);
  BIO_set_nbio(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  if (server_certificate_verification_) {
    if (!load_certs()) return fail(Error::SSLLoadingCerts);
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);  // checked below, once the handshake is done
  }
  if (!libtavo::SetServerName(ssl, host_, server_certificate_verification_)) {
    return fail(Error::SSLServerVerification);
  }

  const auto timeout = libtavo::Timeout(connection_timeout_sec_, connection_timeout_usec_);
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(ssl);
    if (result == 1) break;
    const int reason = SSL_get_error(ssl, result);
    const short events = reason == SSL_ERROR_WANT_READ ? POLLIN : reason == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return fail(Error::SSLConnection);
    const Wait w = libtavo::AwaitSocket(socket.sock, events, libtavo::Clock::now() + timeout);
    if (w == Wait::Abandoned) return fail(Error::Canceled);
    if (w != Wait::Ready) return fail(Error::SSLConnection);
  }

  if (server_certificate_verification_) {
    // The chain and the host (SetServerName) alike; without a certificate the result says nothing.
    verify_result_ = SSL_get_verify_result(ssl);
    if (verify_result_ != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr) {
      return fail(Error::SSLServerVerification);
    }
  }
  BIO_set_nbio(bio, 0);
  libtavo::SetNonBlocking(socket.sock, false);
  socket.ssl = ssl;
  return true;
}
