#include "src/client/client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <utility>

#include "src/client/curl_errors.h"
#include "src/client/curl_global.h"
#include "src/client/handle_pool.h"
#include "src/client/records.h"
#include "src/client/request.h"
#include "src/client/transfer_loop.h"
#include "src/client/version/api_version.h"

namespace swarm::client {
namespace {

using Clock = std::chrono::steady_clock;

// The API version the collector is written against. Engines that no longer
// serve it are met at their oldest version instead (see Client::upgrade).
constexpr std::string_view kApiPrefix = "v1.41";
constexpr std::string_view kApiVersion = "1.41";

thread_local std::optional<Clock::time_point> exportDeadline;

}  // namespace

ExportDeadline::ExportDeadline(Clock::time_point deadline) : outer_(exportDeadline) {
  exportDeadline = deadline;
}

ExportDeadline::~ExportDeadline() { exportDeadline = outer_; }

std::optional<Clock::time_point> ExportDeadline::Current() { return exportDeadline; }

// Query and the API version fallback; the transfers run on the loops, the
// handles come from the pool.
class Client : public Querier {
 public:
  Client(std::string socketPath, std::chrono::milliseconds timeout)
      : socketPath_(std::move(socketPath)),
        timeoutMs_(timeout.count()),
        loops_(HandlePool::kMaxIdleHandles),
        pool_(socketPath_) {}

  sdk::errs::Result<std::string> Query(std::string_view path,
                                       const std::optional<Filters>& filters) override;

 private:
  struct Exchange {
    long status = 0;
    std::string body;
    bool cut = false;      // a refusal's body, read to its limit
    sdk::errs::Error err;  // transport failure
    // Over a kept connection that turned out to carry bytes no request asked
    // for: the answer may be those bytes.
    bool poisoned = false;
    int sent = 0;  // requests that went out
  };

  // "GET <url> via unix socket <path>".
  std::string request(std::string_view target) const {
    std::string r = "GET http://localhost";
    r += target;
    r += " via unix socket ";
    r += socketPath_;
    return r;
  }
  sdk::errs::Error failure(std::string_view target, std::string_view reason) const {
    return sdk::errs::Wrap(sdk::errs::Platform(request(target) + ": " + std::string(reason)),
                           "cannot fetch data");
  }

  // One GET of target ("/v1.41/tasks?...") ending by until, at most sends
  // requests sent for it; transport failures in err. A fresh connection when
  // fresh.
  Exchange get(Handle& h, const std::string& target, Clock::time_point until, int sends,
               bool fresh);
  // get, asked once more on a new connection when the kept one was poisoned,
  // within the same time limit: the request's own, or the export's end when
  // that comes first. Either that or libcurl's own resend, never both.
  Exchange ask(Handle& h, const std::string& target, Clock::time_point deadline);
  // Asks /version whether the Engine wants a newer API version; true when
  // later requests must use prefix() (set by this or another thread).
  bool upgrade(Handle& h, Clock::time_point deadline);
  std::string prefix() const {
    return upgraded_.load(std::memory_order_acquire) ? upgradedPrefix_ : std::string(kApiPrefix);
  }

  // How large the last answer of the same kind was. A list of services or
  // tasks is sent in chunks without a length, and grown a little at a time
  // its buffer would be copied over and over; the last size is a good guess
  // of the next, and a wrong one costs no more than the growth it replaces.
  std::atomic<size_t>& sizeHint(std::string_view path, bool filtered) {
    return sizeHints_[path == "services" ? 0 : path == "tasks" ? (filtered ? 1 : 2) : 3];
  }

  const std::string socketPath_;
  const long timeoutMs_;
  TransferLoops loops_;
  HandlePool pool_;
  std::atomic<size_t> sizeHints_[4] = {};

  std::mutex versionMu_;        // one /version question at a time
  std::string upgradedPrefix_;  // written once, before upgraded_ is set
  std::atomic<bool> upgraded_{false};
};

Client::Exchange Client::get(Handle& h, const std::string& target, Clock::time_point until,
                             int sends, bool fresh) {
  Exchange ex;
  const long left = static_cast<long>(
      std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
  h.Reset(sends);
  if (left <= 0) {
    ex.err = failure(target, "timed out after " + std::to_string(timeoutMs_) + " ms");
    return ex;
  }
  const std::string url = "http://localhost" + target;
  CURLcode rc = curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, left);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h.curl, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  if (rc == CURLE_OK) rc = loops_.Perform(h);
  ex.sent = h.sent;
  // Over a kept connection, bytes no request asked for show up either as an
  // answer that is not HTTP (the rest of an earlier body) or as more bytes
  // behind the answer: either way the answer may not be this request's.
  ex.poisoned =
      h.reused && (h.beyond || rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_WEIRD_SERVER_REPLY);
  // A refusal's body read to its limit is a whole refusal.
  if (rc == CURLE_WRITE_ERROR && h.cut) {
    ex.cut = true;
    rc = CURLE_OK;
  }
  if (rc == CURLE_OK) rc = curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &ex.status);
  if (rc == CURLE_OK) {
    ex.body = h.answer.Take();
    return ex;
  }
  h.answer.Free();  // a partial answer, up to the limit, is not kept
  TransferFailure f;
  f.code = rc;
  f.detail = h.error[0] ? h.error : curl_easy_strerror(rc);
  if (curl_easy_getinfo(h.curl, CURLINFO_OS_ERRNO, &f.osErrno) != CURLE_OK) f.osErrno = 0;
  f.socket = h.socket;
  f.timeoutMs = timeoutMs_;
  f.tooLarge = h.tooLarge;
  f.overBudget = h.overBudget;
  f.resendRefused = h.resendRefused;
  ex.err = failure(target, FailureReason(f));
  return ex;
}

Client::Exchange Client::ask(Handle& h, const std::string& target, Clock::time_point deadline) {
  const Clock::time_point until =
      std::min(deadline, Clock::now() + std::chrono::milliseconds(timeoutMs_));
  Exchange ex = get(h, target, until, 2, false);
  if (!ex.poisoned) return ex;
  if (ex.sent >= 2) {
    // libcurl resent it already: no second retry, and no answer that may be
    // an earlier one's.
    if (!ex.err) ex.err = failure(target, "malformed answer: bytes beyond the answer");
    return ex;
  }
  if (Clock::now() >= until) return ex;
  // The poisoned connection is closed already.
  return get(h, target, until, 1, true);
}

bool Client::upgrade(Handle& h, Clock::time_point deadline) {
  std::lock_guard lock(versionMu_);
  if (upgraded_.load(std::memory_order_acquire)) return true;
  Exchange ex = ask(h, "/version", deadline);
  if (ex.err || ex.status != 200) return false;
  const sdk::errs::Result<EngineVersion> decoded = DecodeVersion(ex.body);
  if (!decoded.ok()) return false;
  const EngineVersion& v = *decoded;
  const auto min = ParseApiVersion(v.MinAPIVersion), max = ParseApiVersion(v.ApiVersion);
  const auto ours = ParseApiVersion(kApiVersion);
  if (!min || !max || CompareApiVersions(*min, *ours) <= 0 || CompareApiVersions(*min, *max) > 0) {
    return false;
  }
  upgradedPrefix_ = "v" + v.MinAPIVersion;
  upgraded_.store(true, std::memory_order_release);
  return true;
}

sdk::errs::Result<std::string> Client::Query(std::string_view path,
                                             const std::optional<Filters>& filters) {
  // The export's end, or this query's own limit outside an export.
  const Clock::time_point deadline =
      exportDeadline.value_or(Clock::now() + std::chrono::milliseconds(timeoutMs_));
  const std::string rest = TargetAfterVersion(path, filters);
  if (CURLcode init = InitCurlOnce(); init != CURLE_OK) {
    return sdk::errs::Wrap(sdk::errs::Platform(std::string("curl: cannot initialise: ") +
                                               LowerFirst(curl_easy_strerror(init))),
                           "cannot fetch data");
  }
  if (std::string why = loops_.Start(); !why.empty()) return failure(Target(prefix(), rest), why);
  auto acquired = pool_.Acquire();
  if (!acquired.ok()) return sdk::errs::Wrap(acquired.error(), "cannot fetch data");
  std::unique_ptr<Handle> h = std::move(acquired).value();
  std::atomic<size_t>& hint = sizeHint(path, filters.has_value());
  // A little more than last time: a list that grew by a few entries still fits.
  const size_t last = hint.load(std::memory_order_relaxed);
  h->expected = last + last / 16;
  const std::string asked = prefix();
  std::string target = Target(asked, rest);
  Exchange ex = ask(*h, target, deadline);
  // Engines of the 29 line and later refuse v1.41 with status 400 and say
  // why; only such a request is asked once more at the oldest version the
  // Engine serves. Any other 400 is the answer.
  if (!ex.err && ex.status == 400 && !ex.cut && asked == kApiPrefix) {
    const std::optional<std::string> message = EngineMessage(ex.body);
    if (message && IsVersionTooOld(*message) && upgrade(*h, deadline)) {
      target = Target(prefix(), rest);
      ex = ask(*h, target, deadline);
    }
  }
  pool_.Release(std::move(h));

  if (ex.err) return ex.err;
  if (ex.status == 200) {
    hint.store(ex.body.size(), std::memory_order_relaxed);
    return std::move(ex.body);
  }
  return Refusal(ex.status, ex.body, ex.cut, request(target));
}

std::shared_ptr<Querier> newClient(const std::string& socketPath,
                                   std::chrono::milliseconds timeout) {
  InitCurlOnce();
  return std::make_shared<Client>(socketPath, timeout);
}

}  // namespace swarm::client
