/*
 * Sends HTTP and HTTPS requests to one origin through the httplib library, optionally through a
 * proxy. Each public Get, Post or Delete form sets decompression, the token and the headers,
 * prefixes the base path, and hands SendWithRetry a lambda that calls Exchange. Exchange builds
 * one request, sends it, checks for abandonment and proxy refusal, and follows redirects that stay
 * on the same origin. SendWithRetry returns the body of a 2xx answer, asks the status callback
 * about any other status, and retries 429 answers and transport errors after a wait. Tokens and
 * the decompression flag persist on the client between calls.
 */
#include "net/http_client.hpp"

#include "core/runtime/diagnostics.hpp"
#include "core/runtime/secret.hpp"
#include "net/control_escape.hpp"
#include "net/http_answer.hpp"
#include "net/http_url.hpp"
#include "net/interruptible.hpp"
#include "net/tls_client.hpp"

#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#ifndef ZANDREL_VERSION
#error "ZANDREL_VERSION must be defined by the build"
#endif

namespace libtavo {
namespace {

// String-literal concatenation at compile time, so the build must define ZANDREL_VERSION as a
// string literal.
constexpr const char* kUserAgent = "KelvorthZandrel/" ZANDREL_VERSION;
// Attempts are numbered n = 0..3, so a request gets at most four attempts: three retries, then the
// fourth failure throws.
constexpr int kMaxRetries = 3;
// The counter runs 0..20, so up to 20 redirects are followed (21 requests); a redirect answering
// request 21 becomes ExceedRedirectCount.
constexpr int kMaxRedirects = 20;

// Keep-alive probes after 60 s idle, then every 60 s.
void SetKeepAlive(socket_t sock) {
  if (sock == INVALID_SOCKET) return;
  int on = 1, seconds = 60;
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Every new connection, before it connects. One opened for a runner call that was abandoned after
// its exchange began (the cut found nothing to close yet) is shut down at once: on Linux its first
// write then fails and its reads see the end.
void PrepareSocket(socket_t sock) {
  SetKeepAlive(sock);
  // CurrentAbandonment is null off a runner's worker, so sockets opened there are never shut down
  // here.
  if (sock != INVALID_SOCKET && detail::CurrentAbandonment() != nullptr && detail::CurrentAbandonment()->abandoned()) {
    ::shutdown(sock, SHUT_RDWR);
  }
}

// 300, 304 and 305 are not in this list, so they are returned to the retry loop as ordinary
// statuses.
bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void AcceptGzip(httplib::Headers& headers) {
  // A caller's own Accept-Encoding value is kept; this only fills in a missing one.
  if (!headers.count("Accept-Encoding")) headers.emplace("Accept-Encoding", "gzip");
}

// A Result with no response, so `!result` is true and `error()` gives `error`.
httplib::Result ErrorResult(httplib::Error error) { return httplib::Result(nullptr, error); }

#ifdef CPPHTTPLIB_ZLIB_SUPPORT
// `text` compressed as the library compresses a request body.
std::string GzipBody(std::string_view text) {
  std::string packed;
  httplib::detail::gzip_compressor compressor;
  const auto append = [&packed](const char* data, std::size_t size) {
    packed.append(data, size);
    return true;
  };
  // The text is fed in 1 MiB pieces, and only the last piece is flagged as final. For example, 2.5
  // MiB goes in as 1, 1 and 0.5 MiB. Empty text still runs once, with an empty final piece, so the
  // result is a complete gzip stream.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  do {
    const std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    if (!compressor.compress(piece.data(), piece.size(), text.empty(), append)) {
      throw std::runtime_error(HttpErrorText(httplib::Error::Compression));
    }
  } while (!text.empty());
  return packed;
}
#endif

}  // namespace

std::unique_ptr<httplib::ClientImpl> MakeLibraryClient(const std::string& scheme, const std::string& host, int port) {
  // As the library's Client reads a URL: a host of digits in brackets stands for the digits.
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // For example, "[123]" becomes "123", while "[::1]" and "[]" are kept as given.
  const bool bracketed_digits = host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                                std::all_of(host.begin() + 1, host.end() - 1, is_digit);
  const std::string name = bracketed_digits ? host.substr(1, host.size() - 2) : host;
  if (scheme == "https") return std::make_unique<TlsClient>(name, port);
  return std::make_unique<httplib::ClientImpl>(name, port);
}

// The delegating constructor parses `url` first, so a bad url throws before the proxy is looked
// at.
HttpClient::HttpClient(const std::string& url, const std::string& proxy, SecretMask secrets)
    : HttpClient(ParseUrl(url)) {
  secrets_ = std::move(secrets);
  if (proxy.empty()) return;
  ParsedUrl p = ParseUrl(proxy);
  // ParseUrl always yields a decimal port in 1-65535, so stoi cannot fail here.
  proxy_port_ = std::stoi(p.port);
  proxy_host_ = std::move(p.host);
  client_->set_proxy(proxy_host_, proxy_port_);
  // The proxy's credentials go to the proxy alone: in the CONNECT of an https call (not as the
  // library's proxy authentication, which it writes into every request inside the tunnel too), and
  // in each request of a plain-http call, which goes to the proxy.
  if (p.user.empty() || p.password.empty()) return;
  // The `true` argument selects the Proxy-Authorization form; only the header value is kept.
  std::string authorization = httplib::make_basic_authentication_header(p.user, p.password, true).second;
  if (TlsClient* tls = Tls()) {
    tls->set_tunnel_authorization(std::move(authorization));
  } else {
    proxy_authorization_ = std::move(authorization);
  }
}

// Null when client_ is a plain ClientImpl, which is the case for the "http" scheme.
TlsClient* HttpClient::Tls() const { return dynamic_cast<TlsClient*>(client_.get()); }

HttpClient::HttpClient(ParsedUrl url)
    : base_url_(url.scheme + "://" + url.host + ":" + url.port),
      base_path_(std::move(url.path)),
      scheme_(std::move(url.scheme)),
      host_(std::move(url.host)),
      port_(std::stoi(url.port)),
      client_(MakeLibraryClient(scheme_, host_, port_)) {
  client_->set_tcp_nodelay(true);
  client_->set_socket_options(PrepareSocket);
  client_->set_default_headers({{"User-Agent", kUserAgent}});
  // Set on each request, not as the library's client authentication, which goes to a proxy too.
  if (!url.user.empty() && !url.password.empty()) {
    // The `false` argument selects the Authorization form. has_basic_auth_ makes this header win
    // over later tokens.
    authorization_ = httplib::make_basic_authentication_header(url.user, url.password, false).second;
    has_basic_auth_ = true;
  }
  // Certificates and host names are checked against the system store (SSL_CERT_FILE and
  // SSL_CERT_DIR may name another); there is no way to turn this off.
  client_->enable_server_certificate_verification(true);
  // Connecting must finish within 1 s, a read may wait up to 86400 s (a day), and a write up to
  // 3600 s.
  client_->set_connection_timeout(1, 0);
  client_->set_read_timeout(86400, 0);
  client_->set_write_timeout(3600, 0);
  // Redirects are followed by Exchange, and only within this origin.
  client_->set_follow_location(false);
}

HttpClient::~HttpClient() = default;

httplib::Result HttpClient::Exchange(Method method, std::string path, const httplib::Headers& headers,
                                     std::string_view body, const std::string& content_type, bool gzipped) {
  // This client owns its connection: when the runner call it works for is abandoned (Ctrl-C), the
  // connection is shut down, so a read that waits for an answer returns at once.
  const AbandonCut cut([this] { client_->stop(); });
  for (int redirects = 0;; ++redirects) {
    httplib::Request request;
    request.method = method == Method::Get ? "GET" : method == Method::Post ? "POST" : "DELETE";
    request.path = path;
    request.headers = headers;
    // A caller-supplied Authorization header takes precedence over the client's own.
    if (!authorization_.empty() && !request.has_header("Authorization")) {
      request.headers.emplace("Authorization", authorization_);
    }
    // Non-empty only for a plain-http call through a proxy with credentials (see the constructor).
    if (!proxy_authorization_.empty()) request.headers.emplace("Proxy-Authorization", proxy_authorization_);
    if (method == Method::Post) {
      // As the library's Post with a content provider: the body is not copied.
      if (!content_type.empty()) request.headers.emplace("Content-Type", content_type);
      if (gzipped) request.headers.emplace("Content-Encoding", "gzip");
      // The provider reads from the `body` view, so the bytes it points to must stay alive until
      // the exchange returns. PostRequest guarantees this by keeping them for the whole of
      // SendWithRetry.
      request.content_length_ = body.size();
      request.content_provider_ = [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        sink.write(body.data() + offset, length);
        return true;
      };
    }
    httplib::Result result = SendRequest(*client_, std::move(request), decompress_);
    // Checked before the proxy test and the redirect, so an abandoned call ends here whatever the
    // answer was.
    ThrowIfAbandoned();  // nobody waits for the answer: no retry, no redirect
    ThrowIfProxyRefused(result);
    // A transport error, a status that is not followed, or a redirect without Location is returned
    // as is for SendWithRetry to judge.
    if (!result || !IsFollowedRedirect(result->status) || !result->has_header("Location")) return result;
    const std::string location = result->get_header_value("Location");
    // ExceedRedirectCount is one of the errors OnErrorNoResponse throws on at once, so the
    // redirect loop is not retried.
    if (redirects == kMaxRedirects) return ErrorResult(httplib::Error::ExceedRedirectCount);
    // A relative Location is resolved against the current path, for example "b" from "/a/x?q"
    // becomes "/a/b".
    auto target = SameOriginTarget(location, scheme_, host_, port_, path);
    if (!target) {
      // Credentials are never sent to another origin.
      throw std::runtime_error("Redirect to another origin refused: " +
                               QuoteServiceText(MaskUrlCredentials(location), secrets_));
    }
    path = std::move(*target);
    // Only a 303 turns POST or DELETE into a bodiless GET. 301, 302, 307 and 308 repeat the same
    // method and body at the new path.
    if (result->status == 303 && method != Method::Get) {
      method = Method::Get;
      body = {};
    }
  }
}

void HttpClient::ThrowIfProxyRefused(const httplib::Result& result) const {
  // Without a proxy there is nothing to refuse.
  if (proxy_host_.empty()) return;
  if (TlsClient* tls = Tls()) {
    // For https, a refusal shows up as a tunnel failure text held by the TLS client, not as the
    // answer's status.
    if (std::string failure = tls->TakeTunnelFailure(); !failure.empty()) throw std::runtime_error(failure);
  } else if (result && result->status == 407) {
    throw std::runtime_error(ProxyRefusalText(result->status, result->reason, proxy_host_, proxy_port_));
  }
}

void HttpClient::UseToken(const std::string& token) {
  // An empty token changes nothing, so an earlier token stays in use.
  if (token.empty()) return;
  // The URL's user and password go before a token.
  if (!has_basic_auth_) authorization_ = "Bearer " + token;
  secrets_.AddSecret(token);
}

void HttpClient::SetDecompress(bool on) {
  client_->set_decompress(on);
  // Stored as well, because SendRequest is handed this flag for each exchange.
  decompress_ = on;
}

std::string HttpClient::OnErrorStatus(int status, const std::string& reason, const std::string& body) {
  // For example "404: Not Found, " followed by the escaped body.
  return fmt::format("{}: {}, {}", status, reason, EscapeControlCharacters(body));
}

StatusCallback::Message HttpClient::OnErrorStatusMasking(SecretMask secrets) {
  return [secrets = std::move(secrets)](int status, const std::string& reason, const std::string& body) {
    return fmt::format("{}: {}, {}", status, reason, QuoteServiceText(body, secrets));
  };
}

// `n` is the index of the attempt that failed; at n = 3 the retries are used up whatever the
// error.
std::string HttpClient::OnErrorNoResponse(httplib::Error error, int n) {
  const std::string text = HttpErrorText(error);
  if (n >= kMaxRetries) throw std::runtime_error(fmt::format("maximum retries exceeded: {}", text));
  switch (error) {
    case httplib::Error::ExceedRedirectCount:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
    case httplib::Error::UnsupportedMultipartBoundaryChars:
    case httplib::Error::Compression:
      // These errors recur on every attempt (certificates, verification, redirect count, request
      // encoding), so they end the call at once.
      throw std::runtime_error(text);
    default:
      return text;
  }
}

// Static, so one scale applies to every client.
std::atomic<double> HttpClient::retry_wait_scale_{1.0};

void HttpClient::RetryWait(std::chrono::seconds stated) {
  // For example, a scale of 0.01 turns a stated 10 s into a 100 ms wait; duration_cast truncates
  // to whole ticks.
  SleepUnlessAbandoned(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      stated * retry_wait_scale_.load(std::memory_order_relaxed)));
}

std::atomic<bool> HttpClient::exchanges_off_runner_{false};

std::string HttpClient::SendWithRetry(const std::function<httplib::Result()>& attempt,
                                      const StatusCallback& on_error) {
  // Refuses to run without a runner's abandonment context unless the test switch is on.
  if (detail::CurrentAbandonment() == nullptr && !exchanges_off_runner_.load(std::memory_order_relaxed)) {
    throw std::logic_error("an HTTP exchange runs on a runner's worker (RunInterruptible)");
  }
  for (int n = 0;; ++n) {
    std::string retry_text;
    bool too_many_requests = false;
    {
      httplib::Result result = attempt();
      if (result) {
        const int status = result->status;
        if (status >= 200 && status <= 299) return std::move(result->body);
        // The reason comes from the local table, not from the server's reason line, and is empty
        // for unlisted codes.
        const std::string reason = HttpStatusReason(status);
        if (on_error.is_answer()) {
          // An answer callback decides for every status, 429 included; nullopt falls through to a
          // retry.
          if (auto answer = on_error.answer()(status, reason, result->body)) return std::move(*answer);
        } else if (status != 429) {
          throw std::runtime_error(on_error.message()(status, reason, result->body));
        }
        retry_text = fmt::format("{}: {}", status, reason);
        // This is reached by an answer callback's nullopt and by 429; the fourth such answer ends
        // the call.
        if (n >= kMaxRetries) throw std::runtime_error(fmt::format("maximum retries exceeded: {}", retry_text));
        too_many_requests = status == 429;
        // For 429 the warning names only the reason, and the wait below names the seconds.
        if (too_many_requests) retry_text = reason;
      } else {
        retry_text = OnErrorNoResponse(result.error(), n);
      }
    }
    ThrowIfAbandoned();  // nobody waits for the answer: no retry, and no word of one
    if (too_many_requests) {
      // Jitter is 0-7 s, taken from the low three bits of the thread-id hash, so it is fixed per
      // thread. The back-off is 10(n+1) plus the jitter: with jitter 3, that is 13, 23 and then 33
      // s.
      const auto jitter = static_cast<int>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 7);
      const int seconds = 10 * (n + 1) + jitter;
      log_message(LogLevel::Warning, fmt::format("{}: retrying after sleep for {} seconds ({}/{})", retry_text,
                                                 seconds, n + 1, kMaxRetries));
      RetryWait(std::chrono::seconds(seconds));
    } else {
      log_message(LogLevel::Warning,
                  fmt::format("{}, retrying after sleep 1 second ({}/{})", retry_text, n + 1, kMaxRetries));
      RetryWait(std::chrono::seconds(1));
    }
  }
}

std::string HttpClient::GetRequest(const std::string& path, const StatusCallback& on_error, const std::string& token,
                                   bool accept_gzip) {
  // Decompression is a client-wide setting, so each request sets it again before sending.
  SetDecompress(accept_gzip);
  UseToken(token);
  httplib::Headers headers;
  if (accept_gzip) AcceptGzip(headers);
  // For example, base path "/api" and path "/jobs" give "/api/jobs".
  const std::string full_path = base_path_ + path;
  // The lambda captures by reference; this is sound because SendWithRetry calls it only before
  // returning.
  return SendWithRetry([&] { return Exchange(Method::Get, full_path, headers, {}, {}, false); }, on_error);
}

std::string HttpClient::PostRequest(const std::string& path, std::string_view body, const std::string& content_type,
                                    const StatusCallback& on_error, const std::string& token, bool compress,
                                    bool accept_gzip) {
  UseToken(token);
  httplib::Headers headers;
  if (accept_gzip) AcceptGzip(headers);
  // The header form calls AcceptGzip again, which adds nothing because the header is already
  // present.
  return PostRequest(path, body, content_type, std::move(headers), on_error, compress, accept_gzip);
}

std::string HttpClient::PostRequest(const std::string& path, std::string_view body, const std::string& content_type,
                                    httplib::Headers headers, const StatusCallback& on_error, bool compress,
                                    bool accept_gzip) {
  SetDecompress(accept_gzip);
  if (accept_gzip) AcceptGzip(headers);
  const std::string full_path = base_path_ + path;
  std::string packed;
#ifdef CPPHTTPLIB_ZLIB_SUPPORT
  // The body is compressed once; every attempt and redirect resends the same packed bytes.
  if (compress) packed = GzipBody(body);
#else
  // Without zlib support the body goes out uncompressed and without a Content-Encoding header.
  compress = false;
#endif
  // Points either into `packed` or into the caller's body, and both outlive SendWithRetry.
  const std::string_view sent = compress ? std::string_view(packed) : body;
  return SendWithRetry([&] { return Exchange(Method::Post, full_path, headers, sent, content_type, compress); },
                       on_error);
}

std::string HttpClient::GetRequest(const std::string& path, httplib::Headers headers, const StatusCallback& on_error,
                                   bool accept_gzip) {
  SetDecompress(accept_gzip);
  if (accept_gzip) AcceptGzip(headers);
  const std::string full_path = base_path_ + path;
  return SendWithRetry([&] { return Exchange(Method::Get, full_path, headers, {}, {}, false); }, on_error);
}

std::string HttpClient::DeleteRequest(const std::string& path, httplib::Headers headers,
                                      const StatusCallback& on_error, bool accept_gzip) {
  SetDecompress(accept_gzip);
  if (accept_gzip) AcceptGzip(headers);
  const std::string full_path = base_path_ + path;
  return SendWithRetry([&] { return Exchange(Method::Delete, full_path, headers, {}, {}, false); }, on_error);
}

// Only the errors listed here get their own text; every other error reads "Unknown error".
std::string HttpErrorText(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection: return "Connection failed";
    case httplib::Error::BindIPAddress: return "Socket bind error";
    case httplib::Error::Read: return "Response error";
    case httplib::Error::Write: return "Request error";
    case httplib::Error::ExceedRedirectCount: return "Redirect count exceeded";
    case httplib::Error::Canceled: return "Request canceled";
    case httplib::Error::SSLConnection: return "SSL connection failed";
    case httplib::Error::SSLLoadingCerts: return "SSL certificate error";
    case httplib::Error::SSLServerVerification: return "SSL certificate verification failed";
    case httplib::Error::UnsupportedMultipartBoundaryChars: return "Unsupported multipart/form-data";
    case httplib::Error::Compression: return "Compression error";
    case httplib::Error::ConnectionTimeout: return "Connection timeout";
    default: return "Unknown error";
  }
}

// Unlisted codes such as 425 give an empty reason, so a retry warning reads "425: ".
std::string HttpStatusReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Time-out";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace libtavo
