// The module's https client: cpp-httplib's SSLClient, whose tunnel through a proxy (CONNECT) and TLS
// handshake are the module's own (tls_client.cpp): every wait of either ends within a slice once
// nobody waits for the call, and the certificate is matched to the host by OpenSSL's own check.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>
#include <utility>

namespace libtavo {

class TlsClient : public httplib::SSLClient {
 public:
  using httplib::SSLClient::SSLClient;
  ~TlsClient() override;

  // The proxy's credentials, a Proxy-Authorization value: sent in the CONNECT alone, never in a
  // request inside the tunnel (empty: none).
  void set_tunnel_authorization(std::string value) { tunnel_authorization_ = std::move(value); }
  const std::string& tunnel_authorization() const { return tunnel_authorization_; }

  // Why the proxy did not open the tunnel of the last exchange, as the text of the call's error;
  // empty when it did, or when there was no CONNECT. Taking it clears it.
  std::string TakeTunnelFailure() { return std::exchange(tunnel_failure_, {}); }
  void set_tunnel_failure(std::string text) { tunnel_failure_ = std::move(text); }

 private:
  std::string tunnel_authorization_;
  std::string tunnel_failure_;
};

// The error of a call whose proxy refused it (a CONNECT answered other than 2xx, or a 407 over plain
// http): "<status>: <reason>, from the proxy <host>:<port>". The reason is that of the status when
// it has one, else the proxy's own (escaped).
std::string ProxyRefusalText(int status, std::string_view sent_reason, std::string_view proxy_host, int proxy_port);

}  // namespace libtavo
