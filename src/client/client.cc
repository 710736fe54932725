#include "src/client/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "sdk/json/syntax.h"
#include "sdk/text/errno_text.h"
#include "sdk/text/json.h"
#include "src/client/records.h"
#include "src/client/version/api_version.h"

namespace swarm::client {
namespace {

// The API version the collector is written against. Engines that no longer
// serve it are met at their oldest version instead (see Client::upgrade).
constexpr std::string_view kApiPrefix = "v1.41";
constexpr std::string_view kApiVersion = "1.41";

// The most room made for a body before its bytes arrive: more than a list of
// tens of thousands of services, less than a lying Content-Length may claim.
constexpr size_t kMaxReserve = 64u << 20;

// Idle easy handles kept for reuse, and idle connections kept in the multi
// handle's cache.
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
  if (sdk::json::CheckSyntax(body)) return std::nullopt;
  sdk::errs::Result<ErrorMessage> m = DecodeErrorMessage(body);
  return m.ok() ? std::optional<ErrorMessage>(std::move(m).value()) : std::nullopt;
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

// Every transfer runs on one multi handle, driven by one thread through
// libcurl's socket interface. A multi handle of each request's own (what
// curl_easy_perform makes) brings a wake-up socket pair of its own, two
// descriptors beside each Engine connection; shared, the pair and the
// thread's epoll and eventfd are four descriptors for the process, and each
// request in flight holds just its connection. The querying threads hand
// their easy handle over and wait for its end.
class Client : public Querier {
 public:
  Client(std::string socketPath, std::chrono::milliseconds timeout)
      : socketPath_(std::move(socketPath)), timeoutMs_(timeout.count()) {
    startThread();
  }

  ~Client() override;

  sdk::errs::Result<std::string> Query(std::string_view path,
                                       const std::optional<Filters>& filters) override;

 private:
  // One easy handle with what a transfer writes into. Its transfers run on
  // the client's one multi handle, whose cache keeps the connections between
  // them; the handle itself holds no connection.
  struct Handle {
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      if (curl) curl_easy_cleanup(curl);
    }
    CURL* curl = nullptr;
    Client* client = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    SocketOutcome socket;  // of the current transfer
    std::string body;
    size_t expected = 0;    // room to make before the first byte of the body
    bool tooLarge = false;  // the answer passed kMaxAnswer

    // Set by the transfer thread when the transfer ends, under queueMu_.
    std::condition_variable ended;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool reused = false;  // it ran over a connection kept from before
    bool beyond = false;  // bytes were waiting behind its answer
  };

  // libcurl's write callback: the body, sized once before its first bytes.
  static size_t appendBody(char* data, size_t size, size_t n, void* user);
  // libcurl's socket callbacks, on the transfer thread: the connection
  // opened for a transfer, and closed when it leaves the cache.
  static curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int closeSocket(void* user, curl_socket_t fd);
  // What a transfer waits for on a socket, and when libcurl wants to be
  // called again.
  static int watchSocket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketData);
  static int setTimer(CURLM* multi, long ms, void* user);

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
  // Hands the transfer set up on h to the transfer thread and waits for its
  // end.
  CURLcode perform(Handle& h);
  // One GET of target ("/v1.41/tasks?..."); transport failures in err. A
  // fresh connection when fresh.
  Exchange get(Handle& h, const std::string& target, long timeoutMs, bool fresh);
  // get, asked once more on a new connection when the kept one was poisoned,
  // within what is left of the time limit.
  Exchange ask(std::unique_ptr<Handle>& h, const std::string& target);
  // Asks /version whether the Engine wants a newer API version; true when
  // later requests must use prefix() (set by this or another thread).
  bool upgrade(std::unique_ptr<Handle>& h);
  std::string prefix() const {
    return upgraded_.load(std::memory_order_acquire) ? upgradedPrefix_ : std::string(kApiPrefix);
  }

  // Starts the transfer thread, at once: an export must never be the one
  // that finds no thread left for it (the reason is kept for the queries).
  void startThread();
  // Sets up the shared multi handle and its descriptors at the first query
  // that finds them missing, and lets the transfer thread run; the reason
  // when that fails. Not at start-up: a process short of descriptors must
  // still reach its agent, and say why each export fails.
  std::string start();
  // The transfer thread: adds the handles handed over, moves their bytes as
  // the sockets allow, and ends each transfer.
  void run();
  // Ends the transfers libcurl reports done.
  void endTransfers();
  // Closes the kept connections that have input waiting, before a new
  // transfer may take one: bytes the Engine sent after its last answer, or
  // its end. No request asked for them, so a transfer that took such a
  // connection would read them as its answer; libcurl 7.88 itself takes a
  // connection with bytes waiting for a live one.
  void dropSpoiltConnections();
  // Closes a connection libcurl still holds: its descriptor is made a socket
  // whose peer has gone, so libcurl finds it dead and closes it in turn.
  void spoil(curl_socket_t fd);

  const std::string socketPath_;
  const long timeoutMs_;
  std::mutex startMu_;
  std::atomic<bool> started_{false};
  std::string threadErr_;  // set by startThread, before any query

  std::mutex poolMu_;
  std::vector<std::unique_ptr<Handle>> idle_;

  std::atomic<size_t> sizeHints_[4] = {};

  std::mutex versionMu_;        // one /version question at a time
  std::string upgradedPrefix_;  // written once, before upgraded_ is set
  std::atomic<bool> upgraded_{false};

  // Handed from the querying threads to the transfer thread.
  std::mutex queueMu_;
  std::vector<Handle*> queue_;
  bool ready_ = false;  // start has set up what the thread runs on
  bool stopping_ = false;
  std::condition_variable readyCv_;

  // Owned by the transfer thread (set up by start before it runs).
  CURLM* multi_ = nullptr;
  int epollFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: new handles in the queue, or the end
  std::optional<std::chrono::steady_clock::time_point> timer_;
  // Every connection libcurl has open, and the transfer using it (null:
  // idle in the cache). A connection counts as used from the first time
  // libcurl watches it for a transfer until that transfer ends.
  std::map<curl_socket_t, CURL*> sockets_;
  std::thread thread_;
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
    if (!hasSystemError(kept->curl)) {
      *out = std::move(kept);
      return nullptr;
    }
    // Dropped; a fresh handle has no stale error.
  }
  return newHandle(out);
}

sdk::errs::Error Client::newHandle(std::unique_ptr<Handle>* out) {
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  h->client = this;
  if (!h->curl) return sdk::errs::Platform("curl: cannot create a transfer handle");
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h->curl, opt, value);
  };
  set(CURLOPT_UNIX_SOCKET_PATH, socketPath_.c_str());
  set(CURLOPT_OPENSOCKETFUNCTION, &Client::openSocket);
  set(CURLOPT_OPENSOCKETDATA, h.get());
  // A connection may be closed long after the handle that opened it is gone.
  set(CURLOPT_CLOSESOCKETFUNCTION, &Client::closeSocket);
  set(CURLOPT_CLOSESOCKETDATA, this);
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
  {
    std::lock_guard lock(queueMu_);
    h.done = false;
    queue_.push_back(&h);
  }
  const uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) != sizeof one) {
    // The counter cannot overflow in practice; a failed wake-up would leave
    // the transfer waiting for the next event, so say so instead.
    std::lock_guard lock(queueMu_);
    queue_.erase(std::find(queue_.begin(), queue_.end(), &h));
    return CURLE_FAILED_INIT;
  }
  std::unique_lock lock(queueMu_);
  h.ended.wait(lock, [&h] { return h.done; });
  return h.result;
}

void Client::release(std::unique_ptr<Handle> h) {
  h->body = std::string();  // do not keep a large answer alive in the pool
  {
    std::lock_guard lock(poolMu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(std::move(h));
    }
  }
}

curl_socket_t Client::openSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* h = static_cast<Handle*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    h->socket.openErrno = errno;
    return CURL_SOCKET_BAD;
  }
  h->socket.opened = true;
  h->client->sockets_[fd] = h->curl;
  return fd;
}

int Client::closeSocket(void* user, curl_socket_t fd) {
  static_cast<Client*>(user)->sockets_.erase(fd);
  return ::close(fd);
}

int Client::watchSocket(CURL* easy, curl_socket_t fd, int what, void* user, void* /*socketData*/) {
  auto* c = static_cast<Client*>(user);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(c->epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  if (auto it = c->sockets_.find(fd); it != c->sockets_.end()) it->second = easy;
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  if (::epoll_ctl(c->epollFd_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
    ::epoll_ctl(c->epollFd_, EPOLL_CTL_ADD, fd, &ev);
  }
  return 0;
}

int Client::setTimer(CURLM* /*multi*/, long ms, void* user) {
  auto* c = static_cast<Client*>(user);
  if (ms < 0) {
    c->timer_.reset();
  } else {
    c->timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

std::string Client::start() {
  std::lock_guard lock(startMu_);
  if (started_.load(std::memory_order_relaxed)) return "";
  if (!threadErr_.empty()) return threadErr_;
  // The descriptors the transfers share; without them no connection can be
  // made, which is how the failure is named.
  auto fail = [this](std::string why) {
    if (multi_) curl_multi_cleanup(multi_);
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    multi_ = nullptr;
    epollFd_ = wakeFd_ = -1;
    return why;
  };
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return fail("connect: " + sdk::text::ErrnoLowerText(errno));
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return fail("connect: " + sdk::text::ErrnoLowerText(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
    return fail("connect: " + sdk::text::ErrnoLowerText(errno));
  }
  multi_ = curl_multi_init();
  if (!multi_) return fail("curl: cannot create a transfer handle");
  CURLMcode mc = CURLM_OK;
  auto set = [&](CURLMoption opt, auto value) {
    if (mc == CURLM_OK) mc = curl_multi_setopt(multi_, opt, value);
  };
  set(CURLMOPT_SOCKETFUNCTION, &Client::watchSocket);
  set(CURLMOPT_SOCKETDATA, this);
  set(CURLMOPT_TIMERFUNCTION, &Client::setTimer);
  set(CURLMOPT_TIMERDATA, this);
  // Idle connections kept for reuse; the oldest beyond these is closed.
  set(CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleHandles));
  if (mc != CURLM_OK) {
    return fail("curl: cannot set up a transfer: " + lowerFirst(curl_multi_strerror(mc)));
  }
  {
    std::lock_guard ready(queueMu_);
    ready_ = true;
  }
  readyCv_.notify_one();
  started_.store(true, std::memory_order_release);
  return "";
}

void Client::startThread() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    threadErr_ = "cannot start the transfer thread: " + sdk::text::ErrnoLowerText(e.code().value());
  }
}

Client::~Client() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(queueMu_);
      stopping_ = true;
    }
    readyCv_.notify_one();
    const uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (multi_) curl_multi_cleanup(multi_);  // closes the kept connections
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Client::spoil(curl_socket_t fd) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    // No descriptor for the stand-in: shut the connection instead. The
    // waiting bytes stay readable, so libcurl may still offer it once; its
    // request then fails to be sent and libcurl retries on a new one.
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  ::close(pair[1]);
  // Replaces the connection (closing it) in one step: the number stays
  // libcurl's, and it now reads as a connection the peer has closed.
  ::dup3(pair[0], fd, O_CLOEXEC);
  ::close(pair[0]);
}

void Client::dropSpoiltConnections() {
  std::vector<pollfd> idle;
  for (const auto& [fd, user] : sockets_) {
    if (!user) idle.push_back({fd, POLLIN, 0});
  }
  if (idle.empty() || ::poll(idle.data(), idle.size(), 0) <= 0) return;
  for (const pollfd& p : idle) {
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) spoil(p.fd);
  }
}

void Client::endTransfers() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    Handle* h = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&h));
    // The connection it leaves in the cache; libcurl names it only while
    // the easy handle is part of the multi handle.
    curl_socket_t kept = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) != CURLE_OK) kept = CURL_SOCKET_BAD;
    long connects = 1;
    if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK) connects = 1;
    // Its connection, unless another transfer took it over within the same
    // step of libcurl.
    auto own = sockets_.find(kept);
    if (own != sockets_.end() && own->second != easy && own->second != nullptr)
      own = sockets_.end();
    curl_multi_remove_handle(multi_, easy);
    for (auto& [fd, user] : sockets_) {
      if (user == easy) user = nullptr;
    }
    // Bytes already waiting after a complete answer are beyond it, and an
    // answer past the limit or not HTTP at all leaves the connection in no
    // known state: it is closed rather than kept for a request it would
    // mislead.
    const bool beyond = own != sockets_.end() && hasStrayBytes(kept);
    if (own != sockets_.end() &&
        (beyond || result == CURLE_WRITE_ERROR || result == CURLE_UNSUPPORTED_PROTOCOL ||
         result == CURLE_WEIRD_SERVER_REPLY)) {
      spoil(kept);
    }
    std::lock_guard lock(queueMu_);
    h->result = result;
    h->reused = connects == 0;
    h->beyond = beyond;
    h->done = true;
    h->ended.notify_one();
  }
}

void Client::run() {
  {
    std::unique_lock lock(queueMu_);
    readyCv_.wait(lock, [this] { return ready_ || stopping_; });
  }
  std::vector<Handle*> added;
  std::vector<epoll_event> events(64);
  int running = 0;
  while (true) {
    {
      std::lock_guard lock(queueMu_);
      if (stopping_) return;
      added.swap(queue_);
    }
    if (!added.empty()) {
      dropSpoiltConnections();
      for (Handle* h : added) {
        curl_easy_setopt(h->curl, CURLOPT_PRIVATE, h);
        if (CURLMcode mc = curl_multi_add_handle(multi_, h->curl); mc != CURLM_OK) {
          std::lock_guard lock(queueMu_);
          h->result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
          h->done = true;
          h->ended.notify_one();
        }
      }
      added.clear();
      // Steps the new transfers before the first wait: each connects and
      // sends its request at once.
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      endTransfers();
    }
    // Without a timer from libcurl, transfers in flight are still stepped
    // once a second, so that none can wait on a timer it did not announce.
    int waitMs = running > 0 ? 1000 : -1;
    if (timer_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*timer_ - std::chrono::steady_clock::now());
      waitMs = static_cast<int>(std::clamp<long>(left.count(), 0, 1000));
    }
    const int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), waitMs);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
        continue;
      }
      int flags = 0;
      if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_, fd, flags, &running);
    }
    if (timer_ ? *timer_ <= std::chrono::steady_clock::now() : n == 0 && running > 0) {
      timer_.reset();
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    endTransfers();
  }
}

Client::Exchange Client::get(Handle& h, const std::string& target, long timeoutMs, bool fresh) {
  Exchange ex;
  std::string url = "http://localhost";
  url += target;
  h.body.clear();
  h.error[0] = '\0';
  h.socket = SocketOutcome{};
  h.tooLarge = false;
  h.reused = h.beyond = false;
  CURLcode rc = curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h.curl, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  if (rc == CURLE_OK) rc = perform(h);
  // Over a kept connection, bytes no request asked for show up either as an
  // answer that is not HTTP (the rest of an earlier body) or as more bytes
  // behind the answer: either way the answer may not be this request's.
  ex.poisoned =
      h.reused && (h.beyond || rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_WEIRD_SERVER_REPLY);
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
          "connect: " + (reasonErrno ? sdk::text::ErrnoLowerText(reasonErrno) : lowerFirst(detail));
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
  Exchange ex = get(*h, target, timeoutMs_, false);
  if (!ex.poisoned) return ex;
  const long left =
      timeoutMs_ - static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
  if (left <= 0) return ex;
  // The poisoned connection is closed already.
  return get(*h, target, left, true);
}

bool Client::upgrade(std::unique_ptr<Handle>& h) {
  std::lock_guard lock(versionMu_);
  if (upgraded_.load(std::memory_order_acquire)) return true;
  Exchange ex = ask(h, "/version");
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
  if (!started_.load(std::memory_order_acquire)) {
    if (std::string why = start(); !why.empty()) {
      return sdk::errs::Wrap(sdk::errs::Platform("GET http://localhost" + target(prefix()) +
                                                 " via unix socket " + socketPath_ + ": " + why),
                             "cannot fetch data");
    }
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
