#include "clients/fujitsu/fujitsu_client.hpp"

#include "core/runtime/diagnostics.hpp"
#include "core/runtime/fork_safety.hpp"
#include "core/runtime/interrupt.hpp"
#include "net/control_escape.hpp"
#include "net/http_client.hpp"
#include "net/interruptible.hpp"
#include "net/json_write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace libtavo {
namespace {

constexpr std::string_view kExceedLimitPrefix = "Exceed limit of number of request";

// The callback of every call for answers outside 2xx: throws the call's error, or gives nothing
// for a 429 that is to be waited out and repeated.
StatusCallback ThrowErrorFunc(std::string method, std::string path, bool ignore_exceed_limit,
                              const SecretMask& secrets) {
  return [method = std::move(method), path = std::move(path), ignore_exceed_limit, secrets](
             int status, const std::string& reason, const std::string& body) -> std::optional<std::string> {
    if (status == 429) {
      if (ignore_exceed_limit) return std::nullopt;
      FujitsuDA4ClientMessage message = ParseFujitsuMessage(body, secrets);
      if (!message.message.empty()) {
        auto& entry = message.message.front();
        if (entry.message.size() >= kExceedLimitPrefix.size() && entry.message.starts_with(kExceedLimitPrefix)) {
          const std::string text = fmt::format("{} {} failed: {}: {}, {}", method, path, status, reason,
                                               QuoteServiceText(entry.message, secrets));
          throw FujitsuExceedNumRequestsError(text, std::move(entry));
        }
      }
      return std::nullopt;
    }
    throw std::runtime_error(FujitsuFailureText(method, path, status, reason, body, secrets));
  };
}

void CheckJobId(const std::string& job_id) {
  if (job_id.empty()) throw std::invalid_argument(kFujitsuJobIdEmpty);
}

// Sleeps `seconds` on the runner; Ctrl-C ends the wait, and the sleeping task with it.
void Wait(std::int64_t seconds) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  try {
    RunInterruptible([cancelled, seconds] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (!cancelled->load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  } catch (...) {
    cancelled->store(true);
    throw;
  }
}

std::string JobInfoJson(const FujitsuDA4ClientJobStatusInfo& info) {
  JsonWriter w;
  w.StartObject();
  w.Key("job_id");
  w.String(info.job_id);
  w.Key("job_status");
  w.String(FujitsuJobStatusName(info.job_status));
  w.Key("start_time");
  w.String(info.start_time);
  w.EndObject();
  return w.Text();
}

// What the solves of this process hold on the services, for every client object and thread: the
// ids of the jobs they wait for, and the numbered submissions under way (a job the service has
// made for one of them is not claimed yet), each marked whether it is for a call of the main thread.
class JobRegistry {
 public:
  void Claim(const std::string& job_id) {
    const std::lock_guard lock(mutex_);
    claimed_.insert(job_id);
  }
  void Release(const std::string& job_id) {
    const std::lock_guard lock(mutex_);
    if (const auto it = claimed_.find(job_id); it != claimed_.end()) claimed_.erase(it);
  }
  bool IsClaimed(const std::string& job_id) {
    const std::lock_guard lock(mutex_);
    return claimed_.contains(job_id);
  }
  std::unordered_set<std::string> Claimed() {
    const std::lock_guard lock(mutex_);
    return {claimed_.begin(), claimed_.end()};
  }

  std::uint64_t BeginSubmission(bool for_main_thread) {
    const std::lock_guard lock(mutex_);
    submitting_.emplace(next_, for_main_thread);
    return next_++;
  }
  void EndSubmission(std::uint64_t number) {
    const std::lock_guard lock(mutex_);
    submitting_.erase(number);
  }
  // The number the next submission gets.
  std::uint64_t NextSubmission() {
    const std::lock_guard lock(mutex_);
    return next_;
  }
  // Returns once every submission numbered below `mark` has ended, or `cancelled` is set; looks every
  // 20 ms (a condition variable would keep the parent's waiters in a forked child). Once the exit has
  // begun, a submission of another thread's call is not waited for: that call's thread may be parked
  // for good, and its exchange may run until the exit hook cuts it, after the finalizers.
  void WaitForSubmissionsBefore(std::uint64_t mark, const std::atomic<bool>& cancelled) {
    for (;;) {
      if (cancelled.load() || !AnyBefore(mark, !ExitBegun())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  // In a forked child the submissions of the parent's runner workers never end; their claims stay
  // (the parent still waits for those jobs).
  static void ForgetSubmissions() noexcept;

  // Whether a submission numbered below `mark` is under way, counting those of other threads' calls
  // only when `all`.
  bool AnyBefore(std::uint64_t mark, bool all) {
    const std::lock_guard lock(mutex_);
    for (auto it = submitting_.begin(); it != submitting_.end() && it->first < mark; ++it) {
      if (all || it->second) return true;
    }
    return false;
  }

  ForkHeldMutex mutex_{&ForgetSubmissions};
  std::unordered_multiset<std::string> claimed_;
  std::map<std::uint64_t, bool> submitting_;  // number: for a call of the main thread
  std::uint64_t next_ = 0;
};

// Never destroyed: a task detached on Ctrl-C may still reach it at exit.
JobRegistry& Jobs() {
  static JobRegistry* const registry = new JobRegistry;
  return *registry;
}

void JobRegistry::ForgetSubmissions() noexcept { Jobs().submitting_.clear(); }

// One submission, from before its request until its job is claimed or it has failed; made on the
// runner's worker that sends the request, and marked for the call that worker runs for.
class Submission {
 public:
  Submission() : number_(Jobs().BeginSubmission(detail::WorkForMainThread())) {}
  Submission(const Submission&) = delete;
  Submission& operator=(const Submission&) = delete;
  ~Submission() { Jobs().EndSubmission(number_); }

 private:
  std::uint64_t number_;
};

// Waits until the submissions begun so far have claimed their jobs or failed: after that, a job of
// a listing made before is claimed if a solve of this process waits for it.
void WaitForSubmissionsSoFar() {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  try {
    RunInterruptible([cancelled, mark = Jobs().NextSubmission()] { Jobs().WaitForSubmissionsBefore(mark, *cancelled); });
  } catch (...) {
    cancelled->store(true);
    throw;
  }
}

}  // namespace

FujitsuJobClaim::FujitsuJobClaim(std::string job_id) : job_id_(std::move(job_id)) {
  if (!job_id_.empty()) Jobs().Claim(job_id_);
}

FujitsuJobClaim::~FujitsuJobClaim() {
  if (!job_id_.empty()) Jobs().Release(job_id_);
}

bool IsFujitsuRelayToken(std::string_view token) noexcept {
  return token.size() == kFujitsuRelayTokenLength && token.starts_with(kFujitsuRelayTokenPrefix);
}

void CheckFujitsuUrl(const std::string& url) {
  if (url.empty()) throw std::invalid_argument(kFujitsuUrlEmpty);
}

std::string FujitsuPathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // "." and ".." are dot segments even when unreserved.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

// -- the calls

std::shared_ptr<HttpClient> FujitsuEndpoint::MakeHttpClient() const {
  return std::make_shared<HttpClient>(url, proxy, secrets);
}

namespace {

// The headers of every call.
httplib::Headers Headers(const FujitsuEndpoint& endpoint) {
  return {{"Accept", "application/json"}, {"X-Api-Key", endpoint.token}};
}

}  // namespace

void FujitsuEndpoint::CheckHealth() const {
  HttpClient http(url, proxy, secrets);
  http.GetRequest(health_path, Headers(*this), ThrowErrorFunc("GET", health_path, true, secrets), false);
}

std::string FujitsuEndpoint::HealthAnswer() const {
  HttpClient http(url, proxy, secrets);
  const StatusCallback any_answer = [](int, const std::string&, const std::string& body) -> std::optional<std::string> {
    return body;
  };
  return http.GetRequest(health_path, Headers(*this), any_answer, false);
}

std::string FujitsuEndpoint::PostQuboSolve(HttpClient& http, std::string_view body, bool check_health) const {
  if (check_health) CheckHealth();
  const std::string path = api_prefix + "/async/qubo/solve";
  const std::string answer = http.PostRequest(path, body, "application/json", Headers(*this),
                                              ThrowErrorFunc("POST", path, false, secrets), false, false);
  return ParseFujitsuJobId(answer, secrets).job_id;
}

std::vector<FujitsuDA4ClientJobStatusInfo> FujitsuEndpoint::GetJobs() const {
  CheckHealth();
  HttpClient http(url, proxy, secrets);
  const std::string path = api_prefix + "/async/jobs";
  auto list = ParseFujitsuJobStatusList(
      http.GetRequest(path, Headers(*this), ThrowErrorFunc("GET", path, true, secrets), false), secrets);
  std::sort(list.job_status_list.begin(), list.job_status_list.end(),
            [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
  return std::move(list.job_status_list);
}

std::string FujitsuEndpoint::GetJobResult(HttpClient& http, const std::string& job_id, bool check_health) const {
  if (check_health) CheckHealth();
  const std::string path = api_prefix + "/async/jobs/result/" + FujitsuPathSegment(job_id);
  return http.GetRequest(path, Headers(*this), ThrowErrorFunc("GET", path, true, secrets), false);
}

std::string FujitsuEndpoint::DeleteJobResult(HttpClient& http, const std::string& job_id, bool check_health) const {
  if (check_health) CheckHealth();
  const std::string path = api_prefix + "/async/jobs/result/" + FujitsuPathSegment(job_id);
  return http.DeleteRequest(path, Headers(*this), ThrowErrorFunc("DELETE", path, true, secrets), false);
}

FujitsuDA4ClientJobStatusEnum FujitsuEndpoint::CancelJob(const std::string& job_id) const {
  CheckHealth();
  HttpClient http(url, proxy, secrets);
  JsonWriter w;
  w.StartObject();
  w.Key("job_id");
  w.String(job_id);
  w.EndObject();
  const std::string path = api_prefix + "/async/jobs/cancel";
  const std::string answer = http.PostRequest(path, w.Text(), "application/json", Headers(*this),
                                              ThrowErrorFunc("POST", path, true, secrets), false, false);
  return ParseFujitsuJobStatus(answer, secrets).status;
}

// -- the client

FujitsuDA4Client::FujitsuDA4Client(std::string_view version, std::string token_value,
                                   std::optional<std::string> type_id_value, const std::string& url_value,
                                   std::optional<std::string> proxy_value)
    : FujitsuDA4Client(version) {
  token.set(token_value);
  SetTypeId(std::move(type_id_value));
  if (!url_value.empty()) url.set(url_value);
  proxy.set(proxy_value);
}

void FujitsuDA4Client::SetTypeId(std::optional<std::string> value) {
  type_id.set(value);
  const bool has_type_id = value && !value->empty();
  if (!has_type_id && url.get() == kFujitsuDefaultTypeIdUrl) {
    url.set(std::string(kFujitsuDefaultUrl));
  } else if (has_type_id && url.get() == kFujitsuDefaultUrl) {
    url.set(std::string(kFujitsuDefaultTypeIdUrl));
  }
}

AcceptableDegrees FujitsuDA4Client::acceptable_degrees() const {
  AcceptableDegrees degrees;
  degrees.objective[static_cast<std::size_t>(VariableType::Binary)] = Degree::Quadratic;
  if (set_inequalities.get())
    degrees.inequality_constraints[static_cast<std::size_t>(VariableType::Binary)] = Degree::Linear;
  return degrees;
}

std::string FujitsuDA4Client::ServiceUrl() const {
  if (IsFujitsuRelayToken(token.get()) && url.get() == kFujitsuDefaultUrl) return std::string(kFujitsuRelayUrl);
  return url.get();
}

FujitsuEndpoint FujitsuDA4Client::Endpoint() const {
  FujitsuEndpoint endpoint;
  endpoint.url = ServiceUrl();
  endpoint.proxy = proxy.get().value_or(std::string());
  endpoint.token = token.get();
  endpoint.secrets = SecretMask({endpoint.token}, {endpoint.url, endpoint.proxy});
  const auto& id = type_id.get();
  if (id && !id->empty()) {
    const std::string segment = FujitsuPathSegment(*id);
    endpoint.api_prefix = "/v1/" + segment;
    endpoint.health_path = "/v1/" + segment + "/healthcheck";
  } else {
    endpoint.api_prefix = "/" + std::string(version_);
    endpoint.health_path = "/v1/healthcheck";
  }
  return endpoint;
}

FujitsuDA4ClientRequest FujitsuDA4Client::BuildRequest(const Poly& objective,
                                                       std::span<const SharedConstraint> constraints,
                                                       bool skip_check) const {
  const FujitsuRequestFlags flags{set_penalty_binary_polynomial.get(), set_one_way_one_hot_groups.get(),
                                  set_two_way_one_hot_groups.get(), set_inequalities.get()};
  return BuildFujitsuRequest(parameters, flags, objective, constraints, skip_check);
}

void FujitsuDA4Client::DryRun(const Poly& objective, std::span<const SharedConstraint> constraints,
                              bool skip_check) const {
  WriteRequestFile(FujitsuRequestJson(BuildRequest(objective, constraints, skip_check)));
}

std::unique_ptr<FujitsuJobClaim> SubmitFujitsuJob(const FujitsuEndpoint& endpoint,
                                                  const std::shared_ptr<HttpClient>& http,
                                                  const std::shared_ptr<const std::string>& body,
                                                  bool retry_after_delete) {
  bool first_attempt = true;
  for (;;) {
    try {
      // The submission begins, claims its job and ends on the runner's worker, which needs no
      // interpreter lock: a solve at the job limit that waits for it (WaitForSubmissionsSoFar) waits
      // for no Python thread. A claim the caller has left (Ctrl-C) ends with the task's result.
      return RunInterruptible([endpoint, http, body, check = first_attempt] {
        // Numbered before the POST is sent, for the call this worker runs for (WorkerScope).
        const Submission submission;
        // Claimed before the submission ends (the order that WaitForSubmissionsSoFar relies on).
        return std::make_unique<FujitsuJobClaim>(endpoint.PostQuboSolve(*http, *body, check));
      });
    } catch (const FujitsuExceedNumRequestsError& e) {
      if (!retry_after_delete) throw FujitsuExceedNumRequestsError(e);
      const std::string time = QuoteServiceText(e.entry().time, endpoint.secrets);
      if (first_attempt) {
        log_message(LogLevel::Warning, fmt::format("exceed limit of number of requests at {}", time));
        first_attempt = false;
      }
      // A finished job that another solve of this process waits for is never taken, nor one that was
      // claimed when the listing began (its solve may have ended with the job deleted since).
      const std::unordered_set<std::string> claimed_before = Jobs().Claimed();
      const auto jobs = RunInterruptible([endpoint] { return endpoint.GetJobs(); });
      WaitForSubmissionsSoFar();
      const auto finished = std::find_if(jobs.begin(), jobs.end(), [&](const FujitsuDA4ClientJobStatusInfo& job) {
        return job.job_status != FujitsuDA4ClientJobStatusEnum::Running &&
               job.job_status != FujitsuDA4ClientJobStatusEnum::Waiting && !claimed_before.contains(job.job_id) &&
               !Jobs().IsClaimed(job.job_id);
      });
      if (finished == jobs.end()) {
        log_message(LogLevel::Warning, fmt::format("no finished job found at {}. Wait 10 seconds.", time));
        // The room may be held by another solve of this process, which may need the interpreter lock
        // to free it: the waits of this solve's call give the lock up meanwhile.
        BackOffScope backing_off;
        Wait(10);
        continue;
      }
      log_message(LogLevel::Warning,
                  fmt::format("try to delete finished result: {}",
                              QuoteServiceText(JobInfoJson(*finished), endpoint.secrets)));
      try {
        RunInterruptible([endpoint, http, job_id = finished->job_id] {
          CheckJobId(job_id);
          return endpoint.DeleteJobResult(*http, job_id, false);
        });
      } catch (const KeyboardInterrupt&) {
        throw;
      } catch (const std::exception&) {
        // The deletion only makes room; the next submission tells whether it did.
      }
    }
  }
}

FujitsuDA4ClientResult FujitsuDA4Client::Solve(const Poly& objective, std::span<const SharedConstraint> constraints,
                                               bool skip_check, bool retry_after_delete,
                                               bool delete_after_solve) const {
  auto body = std::make_shared<const std::string>(FujitsuRequestJson(BuildRequest(objective, constraints, skip_check)));
  WriteRequestFile(*body);
  const FujitsuEndpoint endpoint = Endpoint();
  const std::shared_ptr<HttpClient> http = endpoint.MakeHttpClient();
  // The response file as it is set now: the solve may outlast a change of the setting.
  const RequestResponseFiles files = *this;

  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  // Claimed until the solve ends, whichever way.
  const std::unique_ptr<FujitsuJobClaim> claim = SubmitFujitsuJob(endpoint, http, body, retry_after_delete);
  const std::string& job_id = claim->job_id();
  const auto& time_limit = parameters.time_limit_sec.get();
  const std::int64_t wait = time_limit ? static_cast<std::int64_t>(time_limit->count()) + 2 : 12;
  Wait(wait);
  Clock::time_point t_wait = t0;
  const std::string shown_id = QuoteServiceText(job_id, endpoint.secrets);

  for (;;) {
    CheckJobId(job_id);
    const std::string answer = RunInterruptible([endpoint, http, job_id, delete_after_solve] {
      return delete_after_solve ? endpoint.DeleteJobResult(*http, job_id, false)
                                : endpoint.GetJobResult(*http, job_id, false);
    });
    FujitsuDA4ClientResult result = ParseFujitsuQuboResponse(answer, endpoint.secrets);
    switch (result.status) {
      case FujitsuDA4ClientJobStatusEnum::Done:
      case FujitsuDA4ClientJobStatusEnum::Deleted: {
        if (result.status == FujitsuDA4ClientJobStatusEnum::Done && delete_after_solve)
          log_message(LogLevel::Warning, fmt::format("jobid {} completed but not deleted for unknown reason", shown_id));
        if (!result.qubo_solution.result_status)
          throw std::runtime_error(
              fmt::format("jobid: {} failed: {}", shown_id, QuoteServiceText(result.message, endpoint.secrets)));
        result.elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        try {
          files.WriteResponseFile(answer);
        } catch (const std::exception& e) {
          // The result is gone from the service once fetched with deletion: keep it.
          if (!delete_after_solve) throw;
          warn(fmt::format("the response data could not be written to {}: {}",
                           files.write_response_data.get()->string(), e.what()));
        }
        return result;
      }
      case FujitsuDA4ClientJobStatusEnum::Running: {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t_wait).count();
        const std::int64_t remaining = wait - static_cast<std::int64_t>(elapsed);
        const std::int64_t shown = std::max<std::int64_t>(remaining, 1);
        log_message(LogLevel::Debug, fmt::format("jobid {} is running and estimated remaining time is {} seconds",
                                                 shown_id, static_cast<std::int32_t>(std::min<std::int64_t>(shown, INT32_MAX))));
        Wait(std::max<std::int64_t>(remaining / 10, 1));
        break;
      }
      case FujitsuDA4ClientJobStatusEnum::Waiting:
        log_message(LogLevel::Debug, fmt::format("jobid {} is waiting to run", shown_id));
        t_wait = Clock::now();
        Wait(wait);
        break;
      case FujitsuDA4ClientJobStatusEnum::Canceled:
        throw std::runtime_error(fmt::format("jobid: {} failed: canceled", shown_id));
      case FujitsuDA4ClientJobStatusEnum::Error:
        throw std::runtime_error(
            fmt::format("jobid: {} failed: {}", shown_id, QuoteServiceText(result.message, endpoint.secrets)));
      default:
        throw std::runtime_error(fmt::format("jobid: {} failed: unknown status", shown_id));
    }
  }
}

std::string FujitsuDA4Client::AsyncSolve(const Poly& objective, std::span<const SharedConstraint> constraints) const {
  auto body = std::make_shared<const std::string>(FujitsuRequestJson(BuildRequest(objective, constraints, false)));
  return RunInterruptible([endpoint = Endpoint(), body] {
    const auto http = endpoint.MakeHttpClient();
    return endpoint.PostQuboSolve(*http, *body, true);
  });
}

std::optional<FujitsuDA4ClientCommonError> FujitsuDA4Client::HealthCheck() const {
  const FujitsuEndpoint endpoint = Endpoint();
  const std::string answer = RunInterruptible([endpoint] { return endpoint.HealthAnswer(); });
  return ParseFujitsuHealthAnswer(answer, endpoint.secrets);
}

std::vector<FujitsuDA4ClientJobStatusInfo> FujitsuDA4Client::GetJobs() const {
  return RunInterruptible([endpoint = Endpoint()] { return endpoint.GetJobs(); });
}

FujitsuDA4ClientResult FujitsuDA4Client::GetJobResult(const std::string& job_id) const {
  const FujitsuEndpoint endpoint = Endpoint();
  auto http = endpoint.MakeHttpClient();
  CheckJobId(job_id);
  return ParseFujitsuQuboResponse(
      RunInterruptible([endpoint, http, job_id] { return endpoint.GetJobResult(*http, job_id, true); }),
      endpoint.secrets);
}

FujitsuDA4ClientResult FujitsuDA4Client::DeleteJobResult(const std::string& job_id) const {
  const FujitsuEndpoint endpoint = Endpoint();
  auto http = endpoint.MakeHttpClient();
  CheckJobId(job_id);
  if (IsFujitsuRelayToken(endpoint.token)) throw std::runtime_error(kFujitsuDeleteProhibited);
  return ParseFujitsuQuboResponse(
      RunInterruptible([endpoint, http, job_id] { return endpoint.DeleteJobResult(*http, job_id, true); }),
      endpoint.secrets);
}

FujitsuDA4ClientJobStatusEnum FujitsuDA4Client::CancelJob(const std::string& job_id) const {
  CheckJobId(job_id);
  if (IsFujitsuRelayToken(token.get())) throw std::runtime_error(kFujitsuCancelProhibited);
  return RunInterruptible([endpoint = Endpoint(), job_id] { return endpoint.CancelJob(job_id); });
}

}  // namespace libtavo
