// HTTP and HTTPS client of the web-service solver clients: the fixed connection settings,
// GET/POST/DELETE with the retry loop, and the texts of statuses and transport errors.
#pragma once

#include "core/runtime/secret.hpp"
#include "net/http_url.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace libtavo {

// Reason phrase of a status code; empty for codes outside the table.
std::string HttpStatusReason(int status);
// Text of a transport error of the HTTP library.
std::string HttpErrorText(httplib::Error error);

// What the retry loop does with a status outside 200-299. A message callback returns the text of
// the runtime error that ends the call (it is never asked about 429, which is retried); an answer
// callback returns the call's result, or nothing to ask for a retry. Both get the status, its
// reason phrase and the body of the answer.
class StatusCallback {
 public:
  using Message = std::function<std::string(int, const std::string&, const std::string&)>;
  using Answer = std::function<std::optional<std::string>(int, const std::string&, const std::string&)>;

  // The kind follows from what the callable returns.
  template <class F, class R = std::invoke_result_t<const F&, int, const std::string&, const std::string&>>
  StatusCallback(F fn) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_same_v<std::decay_t<R>, std::optional<std::string>>) {
      answer_ = Answer(std::move(fn));
    } else {
      static_assert(std::is_convertible_v<R, std::string>, "a status callback returns a text or an optional text");
      message_ = Message(std::move(fn));
    }
  }

  bool is_answer() const { return static_cast<bool>(answer_); }
  const Message& message() const { return message_; }
  const Answer& answer() const { return answer_; }

 private:
  Message message_;
  Answer answer_;
};

// The library's client of one origin: the module's TlsClient (an SSLClient) for "https", else a
// ClientImpl. (The library's Client, made from a URL, reads that URL with std::regex.)
std::unique_ptr<httplib::ClientImpl> MakeLibraryClient(const std::string& scheme, const std::string& host, int port);

class TlsClient;

class HttpClient {
 public:
  // `proxy` empty: no proxy. Throws std::invalid_argument "Invalid URL: <text>" (credentials
  // masked) for a url or proxy that does not parse. `secrets` (the client's, SecretMask) are masked
  // where this client's own errors quote a service's text, as is a token given to a request.
  HttpClient(const std::string& url, const std::string& proxy, SecretMask secrets = {});
  HttpClient(HttpClient&&) = default;  // the source holds no library client afterwards
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  const std::string& base_url() const { return base_url_; }
  const std::string& base_path() const { return base_path_; }

  // Token form: a non-empty token is sent as a bearer token (and stays set on this client), unless the
  // URL has a user and password.
  std::string GetRequest(const std::string& path, const StatusCallback& on_error, const std::string& token,
                         bool accept_gzip);
  std::string PostRequest(const std::string& path, std::string_view body, const std::string& content_type,
                          const StatusCallback& on_error, const std::string& token, bool compress,
                          bool accept_gzip);

  // Header form: the caller's headers (API keys, Accept) go with every attempt.
  std::string PostRequest(const std::string& path, std::string_view body, const std::string& content_type,
                          httplib::Headers headers, const StatusCallback& on_error, bool compress,
                          bool accept_gzip);
  std::string GetRequest(const std::string& path, httplib::Headers headers, const StatusCallback& on_error,
                         bool accept_gzip);
  std::string DeleteRequest(const std::string& path, httplib::Headers headers, const StatusCallback& on_error,
                            bool accept_gzip);

  // The default message callback: "<status>: <reason>, <body>", the body's control characters (and
  // bytes that are not UTF-8) escaped.
  static std::string OnErrorStatus(int status, const std::string& reason, const std::string& body);
  // The default message callback of a client with secrets: the body quoted with them masked.
  static StatusCallback::Message OnErrorStatusMasking(SecretMask secrets);

 private:
  enum class Method { Get, Post, Delete };

  explicit HttpClient(ParsedUrl url);

  // One exchange, following redirects within this client's origin; a redirect elsewhere throws.
  // Interim 1xx answers before the final one are skipped (SendRequest). A POST sends `body` as it
  // is, marked as gzip-coded when `gzipped`.
  httplib::Result Exchange(Method method, std::string path, const httplib::Headers& headers, std::string_view body,
                           const std::string& content_type, bool gzipped);
  std::string SendWithRetry(const std::function<httplib::Result()>& attempt, const StatusCallback& on_error);
  // Handles an exchange that brought no answer before attempt `n` + 1: throws when retrying
  // cannot help or the retries are used up, else returns the text for the retry warning.
  static std::string OnErrorNoResponse(httplib::Error error, int n);
  // The wait before a retry: `stated` (the time the warning names) times the scale below.
  static void RetryWait(std::chrono::seconds stated);

  // The library's client when it is the module's https client; null for plain http.
  TlsClient* Tls() const;
  // A proxy that refused the exchange (any answer to the CONNECT of an https call but 2xx, or one
  // too long; a 407 over plain http) ends the call, without a retry, with an error that names it.
  void ThrowIfProxyRefused(const httplib::Result& result) const;

  // A token given to a request is sent as a bearer token and joins the secrets.
  void UseToken(const std::string& token);
  // Whether answers are decompressed (by the library, and by SendRequest after an interim answer).
  void SetDecompress(bool on);

  std::string base_url_;
  std::string base_path_;
  SecretMask secrets_;
  std::string scheme_;
  std::string host_;
  int port_ = 0;
  bool decompress_ = true;
  // The service's credentials, sent in each request to it (never in a proxy's CONNECT): the URL's
  // user and password, else the last token given.
  std::string authorization_;
  bool has_basic_auth_ = false;
  // The proxy (no host: none) and, for plain http, its credentials, sent in each request (an https
  // call's go in its CONNECT alone).
  std::string proxy_host_;
  int proxy_port_ = 0;
  std::string proxy_authorization_;
  std::unique_ptr<httplib::ClientImpl> client_;

  // 1 in the module, which never changes it. The test extension (which defines the type befriended
  // here and has its own copy of this scale) shortens the waits, to check the back-off's rule and
  // bounds without waiting them out.
  static std::atomic<double> retry_wait_scale_;
  friend struct HttpClientRetryWaitScale;

  // False in the module, which never changes it: every exchange runs on a runner's worker
  // (RunInterruptible), whose wait Ctrl-C ends; one elsewhere is refused with std::logic_error, so
  // that the tests of each call find a call that forgot it. The test extension (which defines the
  // type befriended here) runs its own exchanges on the calling thread.
  static std::atomic<bool> exchanges_off_runner_;
  friend struct HttpClientOffRunner;
};

}  // namespace libtavo
