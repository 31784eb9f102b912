// The HTTP transport, the interruptible runner and the request files, which the module does not
// expose to Python by themselves.
#include "core/runtime/diagnostics.hpp"
#include "core/runtime/interrupt.hpp"
#include "net/http_answer.hpp"
#include "net/http_client.hpp"
#include "net/interruptible.hpp"
#include "net/request_files.hpp"
#include "testing.hpp"
#include "module/interpreter_lock.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;

namespace libtavo {
// This extension's own copy of the retry waits' scale (the module's stays 1).
struct HttpClientRetryWaitScale {
  static double Exchange(double scale) { return HttpClient::retry_wait_scale_.exchange(scale); }
};

// This extension's exchanges run on the calling thread, where its callbacks call Python.
struct HttpClientOffRunner {
  static void Allow() { HttpClient::exchanges_off_runner_.store(true); }
};
}  // namespace libtavo

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

nb::bytes Bytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

// None: the default message callback; else the Python callable as a message or an answer callback.
StatusCallback MakeCallback(nb::object on_error, bool answer) {
  if (on_error.is_none()) return StatusCallback(&HttpClient::OnErrorStatus);
  if (answer) {
    return StatusCallback([on_error](int status, const std::string& reason, const std::string& body) {
      nb::object r = on_error(status, reason, body);
      return r.is_none() ? std::optional<std::string>() : std::optional<std::string>(nb::cast<std::string>(r));
    });
  }
  return StatusCallback([on_error](int status, const std::string& reason, const std::string& body) {
    return nb::cast<std::string>(on_error(status, reason, body));
  });
}

// Token form when `headers` is None, header form otherwise.
nb::bytes Request(const std::string& method, const std::string& url, const std::string& path,
                  const std::string& proxy, const std::string& token, std::optional<HeaderList> headers,
                  nb::bytes body, const std::string& content_type, bool compress, bool accept_gzip,
                  nb::object on_error, bool answer) {
  HttpClient client(url, proxy);
  const StatusCallback callback = MakeCallback(on_error, answer);
  const std::string_view data(static_cast<const char*>(body.data()), body.size());
  if (!headers) {
    if (method == "GET") return Bytes(client.GetRequest(path, callback, token, accept_gzip));
    if (method == "POST") {
      return Bytes(client.PostRequest(path, data, content_type, callback, token, compress, accept_gzip));
    }
    throw std::invalid_argument("token form: GET or POST");
  }
  httplib::Headers map(headers->begin(), headers->end());
  if (method == "GET") return Bytes(client.GetRequest(path, std::move(map), callback, accept_gzip));
  if (method == "DELETE") return Bytes(client.DeleteRequest(path, std::move(map), callback, accept_gzip));
  if (method == "POST") {
    return Bytes(client.PostRequest(path, data, content_type, std::move(map), callback, compress, accept_gzip));
  }
  throw std::invalid_argument("header form: GET, POST or DELETE");
}

// The address of the SIGINT handler in place.
std::uintptr_t SigintHandlerAddress() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  if (current.sa_flags & SA_SIGINFO) return reinterpret_cast<std::uintptr_t>(current.sa_sigaction);
  return reinterpret_cast<std::uintptr_t>(current.sa_handler);
}

std::string Outcome(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const KeyboardInterrupt& e) {
    return std::string("KeyboardInterrupt: ") + e.what();
  } catch (const Interrupted& e) {
    return std::string("Interrupted: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

void BindNetTests(nb::module_& m) {
  HttpClientOffRunner::Allow();
  // Every retry wait of this extension's HTTP clients lasts `scale` times the time its warning
  // names; returns the scale before.
  m.def("set_retry_wait_scale", [](double scale) {
    if (!(scale >= 0.0 && scale <= 1.0)) throw nb::value_error("the retry wait scale is a number from 0 to 1");
    return HttpClientRetryWaitScale::Exchange(scale);
  }, nb::arg("scale"));
  m.def("parse_url", [](const std::string& url) {
    ParsedUrl p = ParseUrl(url);
    return std::make_tuple(p.scheme, p.host, p.port, p.path, p.user, p.password);
  });
  m.def("http_client_bases", [](const std::string& url, const std::string& proxy) {
    HttpClient client(url, proxy);
    return std::make_pair(client.base_url(), client.base_path());
  }, nb::arg("url"), nb::arg("proxy") = "");
  m.def("http_status_reason", &HttpStatusReason);
  m.def("http_request", &Request, nb::arg("method"), nb::arg("url"), nb::arg("path"), nb::kw_only(),
        nb::arg("proxy") = "", nb::arg("token") = "", nb::arg("headers") = nb::none(), nb::arg("body") = nb::bytes("", 0),
        nb::arg("content_type") = "application/json", nb::arg("compress") = false, nb::arg("accept_gzip") = false,
        nb::arg("on_error") = nb::none(), nb::arg("answer") = false);

  // One GET through SendRequest alone (no retry, no redirect): the status and body of the answer;
  // a RuntimeError with the text of the library's error when there is none. With `connect_to`, the
  // URL's host is reached at that address (its name is still the one sent and checked). With `host`,
  // the client's host is that text in the URL's place (an IPv6 address, which no URL names).
  m.def("http_send", [](const std::string& url, const std::string& path, bool decompress,
                        const std::string& connect_to, const std::string& host) {
    const ParsedUrl origin = ParseUrl(url);
    const std::string& name = host.empty() ? origin.host : host;
    const auto client = MakeLibraryClient(origin.scheme, name, std::stoi(origin.port));
    client->set_decompress(decompress);
    if (!connect_to.empty()) client->set_hostname_addr_map({{name, connect_to}});
    httplib::Request request;
    request.method = "GET";
    request.path = path;
    const httplib::Result result = SendRequest(*client, std::move(request), decompress);
    if (!result) throw std::runtime_error(HttpErrorText(result.error()));
    return std::make_pair(result->status, Bytes(result->body));
  }, nb::arg("url"), nb::arg("path"), nb::arg("decompress") = true, nb::arg("connect_to") = "",
        nb::arg("host") = "");

  // A GET on the interruptible runner; the task owns the client, the path and the token.
  m.def("interruptible_get", [](const std::string& url, const std::string& path, const std::string& token) {
    HttpClient client(url, "");
    return Bytes(RunInterruptible([client = std::move(client), path, token]() mutable {
      return client.GetRequest(path, &HttpClient::OnErrorStatus, token, false);
    }));
  }, nb::arg("url"), nb::arg("path"), nb::arg("token") = "");
  m.def("interruptible_sleep", [](double seconds) {
    RunInterruptible([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
  });
  // The task logs each text at level warning from its worker thread, then returns `value`.
  m.def("interruptible_log_then_return", [](std::vector<std::string> texts, std::string value) {
    return RunInterruptible([texts = std::move(texts), value = std::move(value)] {
      for (const auto& text : texts) log_message(LogLevel::Warning, text);
      return value;
    });
  });
  m.def("interruptible_throw", [](const std::string& kind, const std::string& text) {
    RunInterruptible([kind, text]() -> int {
      if (kind == "invalid_argument") throw std::invalid_argument(text);
      if (kind == "out_of_range") throw std::out_of_range(text);
      throw std::runtime_error(text);
    });
  });
  // The same with any bytes as the text (UTF-8 or not).
  m.def("interruptible_throw", [](const std::string& kind, nb::bytes bytes) {
    const std::string text(bytes.c_str(), bytes.size());
    RunInterruptible([kind, text]() -> int {
      if (kind == "invalid_argument") throw std::invalid_argument(text);
      if (kind == "out_of_range") throw std::out_of_range(text);
      throw std::runtime_error(text);
    });
  });
  m.def("interruptible_log_then_return", [](std::vector<nb::bytes> texts, std::string value) {
    std::vector<std::string> copies;
    for (const nb::bytes& text : texts) copies.emplace_back(text.c_str(), text.size());
    return RunInterruptible([texts = std::move(copies), value = std::move(value)] {
      for (const auto& text : texts) log_message(LogLevel::Warning, text);
      return value;
    });
  });
  // Overlapping sleeps on `n` threads of their own, as tasks of this thread's call, which waits for
  // them as parallel_solve waits for its pool tasks: Ctrl-C that ends the wait ends the tasks with it.
  // The outcome of each task, then that of the wait.
  m.def("interruptible_sleeps_on_threads", [](int n, double seconds) {
    std::vector<std::string> outcomes(static_cast<std::size_t>(n) + 1);
    const std::shared_ptr<detail::CallControl> control = detail::CurrentCallControl();
    std::atomic<int> running{n};
    detail::SigintHandlerGuard call;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        auto sleep = [seconds] {
          RunInterruptible([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
        };
        outcomes[static_cast<std::size_t>(i)] = Outcome([&] { detail::RunTaskOf(control, sleep); });
        --running;
      });
    }
    outcomes.back() = Outcome([&] {
      while (running.load() > 0) {
        call.Check();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
      }
    });
    RunWithoutInterpreterLock([&] {
      for (auto& t : threads) t.join();
    });
    return outcomes;
  });
  m.def("sigint_handler_address", &SigintHandlerAddress);
  // Once the process ends (after Python has finalized, among the static destructors), writes whether
  // a runner worker was still running then.
  m.def("report_runner_workers_at_exit", [] {
    std::atexit([] {
      const char* text = RunnerWorkersRun() ? "runner workers at exit: running\n" : "runner workers at exit: none\n";
      [[maybe_unused]] const auto written = ::write(1, text, std::strlen(text));
    });
  });
  // Once the process ends (after Python has finalized and the module's exit hook has run), waits
  // `seconds` before the static destructors run: what the module's threads still do then shows.
  m.def("linger_at_exit", [](double seconds) {
    static std::atomic<double> linger{0.0};
    linger.store(seconds);
    std::atexit([] { std::this_thread::sleep_for(std::chrono::duration<double>(linger.load())); });
  });

  m.def("write_string_to_file", [](const std::string& path, nb::bytes data) {
    WriteStringToFile(path, std::string_view(static_cast<const char*>(data.data()), data.size()));
  });
  // Writes every payload to the same path at once, one thread each.
  m.def("write_string_to_file_from_threads", [](const std::string& path, std::vector<nb::bytes> payloads) {
    std::vector<std::string> data;
    for (auto& p : payloads) data.emplace_back(static_cast<const char*>(p.data()), p.size());
    std::vector<std::string> errors(data.size());
    std::vector<std::thread> threads;
    RunWithoutInterpreterLock([&] {
      for (std::size_t i = 0; i < data.size(); ++i) {
        threads.emplace_back([&, i] { errors[i] = Outcome([&] { WriteStringToFile(path, data[i]); }); });
      }
      for (auto& t : threads) t.join();
    });
    return errors;
  });
  m.def("write_json_to_file", [](const std::string& path, const std::string& json) {
    WriteJsonToFile(path, json.data(), json.size());
  });
}
