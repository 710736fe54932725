#include "src/client/client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "sdk/json/syntax.h"
#include "sdk/text/json.h"
#include "src/client/records.h"

namespace swarm::client {
namespace {

// The API version the collector is written against. Engines that no longer
// serve it are met at their oldest version instead (see Client::upgrade).
constexpr std::string_view kApiPrefix = "v1.41";
constexpr std::string_view kApiVersion = "1.41";

// The most room made for a body before its bytes arrive: more than a list of
// tens of thousands of services, less than a lying Content-Length may claim.
constexpr size_t kMaxReserve = 64u << 20;

// Idle handles kept for reuse; each holds its open connection.
constexpr size_t kMaxIdleHandles = 8;

// The largest Engine answer taken: far above any real swarm's largest list
// (the tasks of 10,000 services with their history are about 50 MB), far
// below what would end the process. An Engine that sends more (an endless
// body) fails that request, not every export in flight.
constexpr size_t kMaxAnswer = 256u << 20;

std::once_flag curlInitOnce;
CURLcode curlInitResult = CURLE_OK;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Form-encodes s: letters, digits and -_.~ stay, a space becomes +, every
// other byte %XX with upper-case hexadecimal digits.
std::string formEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Compact JSON of the filters; std::map already orders the keys bytewise.
std::string encodeFilters(const Filters& filters) {
  std::string json = "{";
  bool firstKey = true;
  for (const auto& [name, values] : filters) {
    if (!firstKey) json += ',';
    firstKey = false;
    sdk::text::AppendJsonString(json, name);
    json += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) json += ',';
      sdk::text::AppendJsonString(json, values[i]);
    }
    json += ']';
  }
  json += '}';
  return json;
}

// Splits a dotted version into its numbers; false unless it is digits and
// single dots only.
bool parseVersion(std::string_view v, std::vector<uint64_t>* parts) {
  parts->clear();
  while (true) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p == v.data()) return false;
    parts->push_back(n);
    v.remove_prefix(static_cast<size_t>(p - v.data()));
    if (v.empty()) return true;
    if (v[0] != '.') return false;
    v.remove_prefix(1);
  }
}

int compareVersions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Whether the connection a kept handle holds has input waiting: bytes the
// Engine sent after its last answer, or its end. No request asked for them,
// so a handle in that state would read them as the next request's answer.
bool hasStrayInput(curl_socket_t fd) {
  if (fd == CURL_SOCKET_BAD) return false;  // no connection kept: the next transfer opens one
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

// Whether bytes (not just the connection's end) wait on a connection.
bool hasStrayBytes(curl_socket_t fd) {
  if (fd == CURL_SOCKET_BAD) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// What became of a transfer's socket, for naming why its connect failed:
// libcurl 7.88 loses the system's reason in two cases. When socket() fails
// (descriptors exhausted) it keeps no errno at all. When the Engine's listen
// queue is full, its non-blocking connect gets EAGAIN, which it takes for a
// connect in progress; the socket then reports a hang-up with no error
// pending, and that is the only way its connect fails with no system error
// once the socket exists. (Connecting here and answering
// CURL_SOCKOPT_ALREADY_CONNECTED would keep the reason, but 7.88 calls
// connect() again regardless and fails with EISCONN.)
struct SocketOutcome {
  int openErrno = 0;    // socket() failed with this
  bool opened = false;  // a socket was made for the transfer
};

curl_socket_t openSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* outcome = static_cast<SocketOutcome*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    outcome->openErrno = errno;
    return CURL_SOCKET_BAD;
  }
  outcome->opened = true;
  return fd;
}

// Whether a kept handle still holds the system error of an earlier failure.
// libcurl never clears it, so a later connect that fails without one (a full
// listen queue) would be reported with the stale reason; such a handle is
// replaced by a fresh one.
bool hasSystemError(CURL* curl) {
  long osErrno = 0;
  return curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK || osErrno != 0;
}

// The message of an error body, or nothing when the body is not one whole
// JSON value of that form; such a body is itself the error's text. Error
// bodies are small, so each is checked strictly: a decode alone reads only
// the members it needs and would take the message out of a broken body.
std::optional<ErrorMessage> errorMessage(std::string_view body) {
  ErrorMessage m;
  if (sdk::json::CheckSyntax(body) || DecodeErrorMessage(body, &m)) return std::nullopt;
  return m;
}

// Whether an Engine's refusal says that the API version asked is below the
// oldest it serves: "client version 1.41 is too old. Minimum supported API
// version is 1.44, ...".
bool isVersionTooOld(std::string_view message) {
  constexpr std::string_view kStart = "client version ";
  return message.substr(0, kStart.size()) == kStart &&
         message.find(" is too old", kStart.size()) != std::string_view::npos;
}

}  // namespace

class Client : public Querier {
 public:
  Client(std::string socketPath, std::chrono::milliseconds timeout)
      : socketPath_(std::move(socketPath)), timeoutMs_(timeout.count()) {}

  ~Client() override = default;

  sdk::errs::Result<std::string> Query(std::string_view path,
                                       const std::optional<Filters>& filters) override;

 private:
  // One easy handle with what a transfer writes into, and a multi handle of
  // its own that runs the transfers and keeps the connection between them.
  struct Handle {
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      if (curl) curl_easy_cleanup(curl);
      if (multi) curl_multi_cleanup(multi);  // closes the kept connection
    }
    CURL* curl = nullptr;
    CURLM* multi = nullptr;
    curl_socket_t kept = CURL_SOCKET_BAD;  // the connection left by the last transfer
    char error[CURL_ERROR_SIZE] = {};
    SocketOutcome socket;  // of the current transfer
    std::string body;
    size_t expected = 0;    // room to make before the first byte of the body
    bool tooLarge = false;  // the answer passed kMaxAnswer
    // The connection had bytes beyond a complete answer, or an answer past
    // the limit: it must not be kept.
    bool spoilt = false;
  };

  // libcurl's write callback: the body, sized once before its first bytes.
  static size_t appendBody(char* data, size_t size, size_t n, void* user);

  // How large the last answer of the same kind was. A list of services or
  // tasks is sent in chunks without a length, and grown a little at a time
  // its buffer would be copied over and over; the last size is a good guess
  // of the next, and a wrong one costs no more than the growth it replaces.
  std::atomic<size_t>& sizeHint(std::string_view path, bool filtered) {
    return sizeHints_[path == "services" ? 0 : path == "tasks" ? (filtered ? 1 : 2) : 3];
  }

  struct Exchange {
    long status = 0;
    std::string body;
    sdk::errs::Error err;  // transport failure
    // Over a kept connection that turned out to carry bytes no request asked
    // for: the answer may be those bytes.
    bool poisoned = false;
  };

  // A kept handle, or a new one.
  sdk::errs::Error acquire(std::unique_ptr<Handle>* out);
  sdk::errs::Error newHandle(std::unique_ptr<Handle>* out);
  void release(std::unique_ptr<Handle> h);
  // Runs the transfer set up on h to its end.
  static CURLcode perform(Handle& h);
  // One GET of target ("/v1.41/tasks?..."); transport failures in err.
  Exchange get(Handle& h, const std::string& target, long timeoutMs);
  // get, asked once more on a new connection (h replaced) when the kept one
  // was poisoned, within what is left of the time limit.
  Exchange ask(std::unique_ptr<Handle>& h, const std::string& target);
  // Asks /version whether the Engine wants a newer API version; true when
  // later requests must use prefix() (set by this or another thread).
  bool upgrade(std::unique_ptr<Handle>& h);
  std::string prefix() const {
    return upgraded_.load(std::memory_order_acquire) ? upgradedPrefix_ : std::string(kApiPrefix);
  }

  const std::string socketPath_;
  const long timeoutMs_;

  std::mutex poolMu_;
  std::vector<std::unique_ptr<Handle>> idle_;

  std::atomic<size_t> sizeHints_[4] = {};

  std::mutex versionMu_;        // one /version question at a time
  std::string upgradedPrefix_;  // written once, before upgraded_ is set
  std::atomic<bool> upgraded_{false};
};

sdk::errs::Error Client::acquire(std::unique_ptr<Handle>* out) {
  while (true) {
    std::unique_ptr<Handle> kept;
    {
      std::lock_guard lock(poolMu_);
      if (idle_.empty()) break;
      kept = std::move(idle_.back());
      idle_.pop_back();
    }
    if (!hasStrayInput(kept->kept) && !hasSystemError(kept->curl)) {
      *out = std::move(kept);
      return nullptr;
    }
    // Dropped, and the spoilt connection closed with it.
  }
  return newHandle(out);
}

sdk::errs::Error Client::newHandle(std::unique_ptr<Handle>* out) {
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  h->multi = curl_multi_init();
  if (!h->curl || !h->multi) return sdk::errs::Platform("curl: cannot create a transfer handle");
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h->curl, opt, value);
  };
  set(CURLOPT_UNIX_SOCKET_PATH, socketPath_.c_str());
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(CURLOPT_OPENSOCKETDATA, &h->socket);
  // Proxy settings from the environment must never redirect the socket.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_TIMEOUT_MS, timeoutMs_);
  // Timeouts must not rely on SIGALRM: exports run on many threads.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_ERRORBUFFER, h->error);
  set(CURLOPT_WRITEFUNCTION, &Client::appendBody);
  set(CURLOPT_WRITEDATA, h.get());
  if (rc != CURLE_OK) {
    return sdk::errs::Platform(std::string("curl: cannot set up a transfer: ") +
                               lowerFirst(curl_easy_strerror(rc)));
  }
  *out = std::move(h);
  return nullptr;
}

size_t Client::appendBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handle*>(user);
  const size_t bytes = size * n;
  if (h->body.empty()) {
    // An answer with a Content-Length gets exactly that; a chunked one the
    // size of the last of its kind.
    curl_off_t length = -1;
    if (curl_easy_getinfo(h->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      h->expected = static_cast<size_t>(length);
    }
    // A Content-Length is the peer's word, not bytes received: room beyond
    // kMaxReserve is made only as the bytes come.
    const size_t room = std::min(h->expected, kMaxReserve);
    if (room + kBodyPadding > h->body.capacity()) h->body.reserve(room + kBodyPadding);
  }
  if (bytes > kMaxAnswer - h->body.size()) {
    h->tooLarge = true;
    return 0;
  }
  if (h->body.size() + bytes + kBodyPadding > h->body.capacity()) {
    // Doubling, but never past the limit: the last step to a full answer
    // then holds the limit and half of it, not twice the limit.
    const size_t want = std::max(h->body.size() + bytes, 2 * h->body.capacity());
    h->body.reserve(std::min(want, kMaxAnswer) + kBodyPadding);
  }
  h->body.append(data, bytes);
  return bytes;
}

CURLcode Client::perform(Handle& h) {
  // What curl_easy_perform does on a multi handle of its own, but stepping
  // the transfer before the first wait: curl_easy_perform polls first, when
  // the transfer has no socket yet, one system call per request that finds
  // nothing. The multi handle's codes become the ones it gives.
  auto fromMulti = [](CURLMcode mc) {
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  };
  if (CURLMcode mc = curl_multi_add_handle(h.multi, h.curl); mc != CURLM_OK) {
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  }
  CURLcode rc = CURLE_OK;
  for (bool first = true;; first = false) {
    CURLMcode mc = first ? CURLM_OK : curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    int running = 0;
    if (mc == CURLM_OK) mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      rc = fromMulti(mc);
      break;
    }
    int left = 0;
    if (CURLMsg* msg = running ? nullptr : curl_multi_info_read(h.multi, &left)) {
      rc = msg->data.result;
      break;
    }
  }
  // The connection a later transfer takes over; libcurl names it only while
  // the easy handle is part of the multi handle.
  h.kept = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h.curl, CURLINFO_ACTIVESOCKET, &h.kept) != CURLE_OK) {
    h.kept = CURL_SOCKET_BAD;
  }
  curl_multi_remove_handle(h.multi, h.curl);
  return rc;
}

void Client::release(std::unique_ptr<Handle> h) {
  if (h->spoilt) return;    // closed with its connection
  h->body = std::string();  // do not keep a large answer alive in the pool
  {
    std::lock_guard lock(poolMu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(std::move(h));
    }
  }
}

Client::Exchange Client::get(Handle& h, const std::string& target, long timeoutMs) {
  Exchange ex;
  std::string url = "http://localhost";
  url += target;
  h.body.clear();
  h.error[0] = '\0';
  h.socket = SocketOutcome{};
  h.tooLarge = false;
  CURLcode rc = curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (rc == CURLE_OK) rc = perform(h);
  // Bytes already waiting after a complete answer are beyond it: the
  // connection is closed rather than kept for a request they would mislead.
  const bool beyond = hasStrayBytes(h.kept);
  if (beyond || h.tooLarge) h.spoilt = true;
  long connects = 1;
  if (curl_easy_getinfo(h.curl, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK) connects = 1;
  // Over a kept connection, bytes no request asked for show up either as an
  // answer that is not HTTP (the rest of an earlier body) or as more bytes
  // behind the answer: either way the answer may not be this request's.
  ex.poisoned = connects == 0 &&
                (beyond || rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_WEIRD_SERVER_REPLY);
  if (ex.poisoned) h.spoilt = true;
  if (rc == CURLE_OK) {
    rc = curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &ex.status);
  }
  if (rc == CURLE_OK) {
    ex.body = std::move(h.body);
    return ex;
  }
  h.body = std::string();  // a partial answer, up to the limit, is not kept

  std::string detail = h.error[0] ? h.error : curl_easy_strerror(rc);
  // libcurl's own text names a failure after connecting (the handle's system
  // error outlives its transfer, so it may be an earlier transfer's).
  auto transfer = [&](std::string_view op, std::string_view curlPrefix) {
    std::string_view d = detail;
    if (d.substr(0, curlPrefix.size()) == curlPrefix) d.remove_prefix(curlPrefix.size());
    return std::string(op) + ": " + lowerFirst(std::string(d));
  };
  std::string reason;
  switch (rc) {
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      if (curl_easy_getinfo(h.curl, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK) osErrno = 0;
      int reasonErrno = h.socket.openErrno;
      // No system error although the socket exists: a full listen queue.
      if (h.socket.opened) reasonErrno = osErrno ? static_cast<int>(osErrno) : EAGAIN;
      reason =
          "connect: " + (reasonErrno ? lowerFirst(std::strerror(reasonErrno)) : lowerFirst(detail));
      break;
    }
    case CURLE_OPERATION_TIMEDOUT:
      reason = "timed out after " + std::to_string(timeoutMs_) + " ms";
      break;
    case CURLE_WRITE_ERROR:
      reason = h.tooLarge
                   ? "Engine answer exceeds the limit of " + std::to_string(kMaxAnswer) + " bytes"
                   : lowerFirst(detail);
      break;
    case CURLE_PARTIAL_FILE:
      reason = "read: connection closed before the end of the body";
      break;
    case CURLE_GOT_NOTHING:
      reason = "read: connection closed without an answer";
      break;
    case CURLE_RECV_ERROR:
      reason = transfer("read", "Recv failure: ");
      break;
    case CURLE_SEND_ERROR:
      reason = transfer("write", "Send failure: ");
      break;
    case CURLE_WEIRD_SERVER_REPLY:
      reason = "malformed answer: " + lowerFirst(detail);
      break;
    default:
      reason = lowerFirst(detail);
      break;
  }
  ex.err = sdk::errs::Wrap(
      sdk::errs::Platform("GET " + url + " via unix socket " + socketPath_ + ": " + reason),
      "cannot fetch data");
  return ex;
}

Client::Exchange Client::ask(std::unique_ptr<Handle>& h, const std::string& target) {
  const auto start = std::chrono::steady_clock::now();
  Exchange ex = get(*h, target, timeoutMs_);
  if (!ex.poisoned) return ex;
  const long left =
      timeoutMs_ - static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
  std::unique_ptr<Handle> fresh;
  if (left <= 0 || newHandle(&fresh)) return ex;
  fresh->expected = h->expected;
  h = std::move(fresh);  // the poisoned handle closes with its connection
  return get(*h, target, left);
}

bool Client::upgrade(std::unique_ptr<Handle>& h) {
  std::lock_guard lock(versionMu_);
  if (upgraded_.load(std::memory_order_acquire)) return true;
  Exchange ex = ask(h, "/version");
  if (ex.err || ex.status != 200) return false;
  EngineVersion v;
  if (DecodeVersion(ex.body, &v)) return false;
  std::vector<uint64_t> min, max, ours;
  parseVersion(kApiVersion, &ours);
  if (!parseVersion(v.MinAPIVersion, &min) || !parseVersion(v.ApiVersion, &max) ||
      compareVersions(min, ours) <= 0 || compareVersions(min, max) > 0) {
    return false;
  }
  upgradedPrefix_ = "v" + v.MinAPIVersion;
  upgraded_.store(true, std::memory_order_release);
  return true;
}

sdk::errs::Result<std::string> Client::Query(std::string_view path,
                                             const std::optional<Filters>& filters) {
  // Appended piece by piece: g++ 12 at -O3 takes `"/" + std::string(...)`
  // for an overlapping copy and fails the build with a false -Wrestrict.
  std::string rest = "/";
  rest += path;
  if (filters) {
    rest += "?filters=";
    rest += formEncode(encodeFilters(*filters));
  }
  auto target = [&rest](std::string_view version) {
    std::string t = "/";
    t += version;
    t += rest;
    return t;
  };

  std::unique_ptr<Handle> h;
  if (curlInitResult != CURLE_OK) {
    return sdk::errs::Wrap(sdk::errs::Platform(std::string("curl: cannot initialise: ") +
                                               lowerFirst(curl_easy_strerror(curlInitResult))),
                           "cannot fetch data");
  }
  if (auto err = acquire(&h)) return sdk::errs::Wrap(err, "cannot fetch data");
  std::atomic<size_t>& hint = sizeHint(path, filters.has_value());
  // A little more than last time: a list that grew by a few entries still fits.
  const size_t last = hint.load(std::memory_order_relaxed);
  h->expected = last + last / 16;
  std::string asked = prefix();
  Exchange ex = ask(h, target(asked));
  std::optional<ErrorMessage> refusal;
  if (!ex.err && ex.status != 200) refusal = errorMessage(ex.body);
  // Engines of the 29 line and later refuse v1.41 with status 400 and say
  // why; only such a request is asked once more at the oldest version the
  // Engine serves. Any other 400 is the answer.
  if (refusal && ex.status == 400 && asked == kApiPrefix && isVersionTooOld(refusal->Message) &&
      upgrade(h)) {
    ex = ask(h, target(prefix()));
    refusal.reset();
    if (!ex.err && ex.status != 200) refusal = errorMessage(ex.body);
  }
  release(std::move(h));

  if (ex.err) return ex.err;
  if (ex.status == 200) {
    hint.store(ex.body.size(), std::memory_order_relaxed);
    return std::move(ex.body);
  }
  if (refusal) return sdk::errs::New(refusal->Message);
  return sdk::errs::New(ex.body);
}

std::shared_ptr<Querier> newClient(const std::string& socketPath,
                                   std::chrono::milliseconds timeout) {
  std::call_once(curlInitOnce, [] {
    // A Unix-socket HTTP client needs no global part of libcurl. Its TLS layer
    // is set up all the same (the flag has been ignored since libcurl 7.57)
    // and would open the file named by SSLKEYLOGFILE for key logs of TLS
    // sessions this process never has; without the variable it opens nothing.
    // Start-up runs this before any other thread exists.
    ::unsetenv("SSLKEYLOGFILE");
    // The same start-up has OpenSSL read its configuration file, and a file
    // named by OPENSSL_CONF can load and run any shared object (a provider
    // or engine module) in this root process. Set up first without the
    // configuration, OpenSSL never reads one afterwards: libcurl's request
    // for it finds the once-only step done. The variables that point OpenSSL
    // at module directories go too, so that no later call finds them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    for (const char* name :
         {"OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES"}) {
      ::unsetenv(name);
    }
    curlInitResult = curl_global_init(CURL_GLOBAL_NOTHING);
  });
  return std::make_shared<Client>(socketPath, timeout);
}

}  // namespace swarm::client
