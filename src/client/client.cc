#include "src/client/client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <utility>

#include "src/client/answer_buffer.h"
#include "src/client/records.h"
#include "src/client/refusal.h"
#include "src/client/request.h"
#include "src/client/transport.h"
#include "src/client/version/api_version.h"

namespace swarm::client {
namespace {

using Clock = std::chrono::steady_clock;

// The API version the collector is written against. Engines that no longer
// serve it are met at their oldest version instead (see Client::upgrade).
constexpr std::string_view kApiPrefix = "v1.41";
constexpr std::string_view kApiVersion = "1.41";

}  // namespace

// Query, the API version fallback, the one retry, the limits and the texts
// of the failures; the transport moves the bytes.
class Client : public Querier {
 public:
  Client(std::string socketPath, std::chrono::milliseconds timeout)
      : socketPath_(std::move(socketPath)), timeoutMs_(timeout.count()), transport_(socketPath_) {}

  sdk::errs::Result<std::string> Query(std::string_view path, const std::optional<Filters>& filters,
                                       Deadline deadline) override;

 private:
  struct Answer {
    int status = 0;
    std::string body;
    bool cut = false;      // a refusal's body, read to its limit
    sdk::errs::Error err;  // transport failure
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

  // One GET of target ("/v1.41/tasks?...") by deadline or the request's own
  // limit, whichever comes first; asked once more on a new connection when a
  // kept one gave no answer of its own, within the same time.
  Answer ask(const std::string& target, Clock::time_point deadline, size_t expected);
  // Asks /version whether the Engine wants a newer API version; true when
  // later requests must use prefix() (set by this or another thread).
  bool upgrade(Clock::time_point deadline);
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
  Transport transport_;
  AnswerBudget budget_;
  std::atomic<size_t> sizeHints_[4] = {};

  std::mutex versionMu_;        // one /version question at a time
  std::string upgradedPrefix_;  // written once, before upgraded_ is set
  std::atomic<bool> upgraded_{false};
};

Client::Answer Client::ask(const std::string& target, Clock::time_point deadline, size_t expected) {
  const Clock::time_point until =
      std::min(deadline, Clock::now() + std::chrono::milliseconds(timeoutMs_));
  AnswerLimits limits;
  limits.maxBody = kMaxAnswer;
  limits.maxRefusalBody = kMaxRefusalBody;
  limits.expected = expected;
  limits.padding = kBodyPadding;
  Exchange ex = transport_.Get(target, until, false, budget_, limits);
  if (ex.retry) ex = transport_.Get(target, until, true, budget_, limits);
  Answer a;
  switch (ex.fault) {
    case Exchange::Fault::kNone:
      a.status = ex.status;
      a.body = std::move(ex.body);
      a.cut = ex.cut;
      return a;
    case Exchange::Fault::kTimedOut:
      a.err = failure(target, "timed out after " + std::to_string(timeoutMs_) + " ms");
      return a;
    case Exchange::Fault::kTooLarge:
      a.err = failure(
          target, "Engine answer exceeds the limit of " + std::to_string(kMaxAnswer) + " bytes");
      return a;
    case Exchange::Fault::kOverBudget:
      a.err = failure(target, "Engine answers in flight exceed their limit of " +
                                  std::to_string(kAnswersBudget) + " bytes together");
      return a;
    case Exchange::Fault::kFailed:
      a.err = failure(target, ex.reason);
      return a;
  }
  return a;
}

bool Client::upgrade(Clock::time_point deadline) {
  std::lock_guard lock(versionMu_);
  if (upgraded_.load(std::memory_order_acquire)) return true;
  const Answer a = ask("/version", deadline, 0);
  if (a.err || a.status != 200) return false;
  const sdk::errs::Result<EngineVersion> decoded = DecodeVersion(a.body);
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
                                             const std::optional<Filters>& filters,
                                             Deadline deadline) {
  const std::string rest = TargetAfterVersion(path, filters);
  std::atomic<size_t>& hint = sizeHint(path, filters.has_value());
  // A little more than last time: a list that grew by a few entries still fits.
  const size_t last = hint.load(std::memory_order_relaxed);
  const size_t expected = last + last / 16;
  const std::string asked = prefix();
  std::string target = Target(asked, rest);
  Answer a = ask(target, deadline, expected);
  // Engines of the 29 line and later refuse v1.41 with status 400 and say
  // why; only such a request is asked once more at the oldest version the
  // Engine serves. Any other 400 is the answer.
  if (!a.err && a.status == 400 && !a.cut && asked == kApiPrefix) {
    const std::optional<std::string> message = EngineMessage(a.body);
    if (message && IsVersionTooOld(*message) && upgrade(deadline)) {
      target = Target(prefix(), rest);
      a = ask(target, deadline, expected);
    }
  }

  if (a.err) return a.err;
  if (a.status == 200) {
    hint.store(a.body.size(), std::memory_order_relaxed);
    return std::move(a.body);
  }
  return Refusal(a.status, a.body, a.cut, request(target));
}

std::shared_ptr<Querier> newClient(const std::string& socketPath,
                                   std::chrono::milliseconds timeout) {
  return std::make_shared<Client>(socketPath, timeout);
}

}  // namespace swarm::client
