#include "src/client/transfer_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sdk/text/errno_text.h"
#include "src/client/curl_errors.h"
#include "src/client/handle_pool.h"

namespace swarm::client {
namespace {

// Whether bytes (not just the connection's end) wait on a connection.
bool hasStrayBytes(curl_socket_t fd) {
  if (fd == CURL_SOCKET_BAD) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

std::string TransferLoop::Start(size_t maxIdle) {
  if (started_.load(std::memory_order_acquire)) return "";
  std::lock_guard lock(mu_);
  if (started_.load(std::memory_order_relaxed)) return "";
  maxIdle_ = maxIdle;
  // Without these no connection can be made, which is how the failure is
  // named.
  auto fail = [this](std::string why) {
    tearDown();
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
  set(CURLMOPT_SOCKETFUNCTION, &TransferLoop::watchSocket);
  set(CURLMOPT_SOCKETDATA, this);
  set(CURLMOPT_TIMERFUNCTION, &TransferLoop::setTimer);
  set(CURLMOPT_TIMERDATA, this);
  // Idle connections kept for reuse; the oldest beyond these is closed.
  set(CURLMOPT_MAXCONNECTS, static_cast<long>(maxIdle));
  if (mc != CURLM_OK) {
    return fail("curl: cannot set up a transfer: " + LowerFirst(curl_multi_strerror(mc)));
  }
  started_.store(true, std::memory_order_release);
  return "";
}

void TransferLoop::tearDown() {
  if (multi_) curl_multi_cleanup(multi_);  // closes the kept connections
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  multi_ = nullptr;
  epollFd_ = wakeFd_ = -1;
}

TransferLoop::~TransferLoop() { tearDown(); }

CURLcode TransferLoop::Perform(Handle& h) {
  // The connection a transfer opens stays in this loop's cache, and is
  // closed through it, whichever loop the handle runs on later.
  if (h.loop != this) {
    if (CURLcode rc = curl_easy_setopt(h.curl, CURLOPT_CLOSESOCKETDATA, this); rc != CURLE_OK) {
      return rc;
    }
    h.loop = this;
  }
  std::unique_lock lock(mu_);
  h.done = false;
  queue_.push_back(&h);
  if (driving_) {
    // The driver may be waiting on its sockets: it must take the new handle
    // now, not at its next event. The counter cannot overflow in practice;
    // were the wake-up lost, the driver would still take the handle within
    // the second it waits at most while transfers are in flight.
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  while (!h.done) {
    if (!driving_) {
      driving_ = true;
      lock.unlock();
      drive(h);
      lock.lock();
      driving_ = false;
      // The turn goes to a thread whose transfer is still in flight.
      for (Handle* w : waiting_) {
        if (!w->done) {
          w->ended.notify_one();
          break;
        }
      }
      break;
    }
    waiting_.push_back(&h);
    h.ended.wait(lock, [&] { return h.done || !driving_; });
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &h));
  }
  return h.result;
}

size_t TransferLoops::join() {
  // An idle loop is claimed outright, so that two queries never share one
  // while another has none.
  for (size_t i = 0; i < kLoops; ++i) {
    int none = 0;
    if (inFlight_[i].compare_exchange_strong(none, 1, std::memory_order_relaxed)) return i;
  }
  size_t least = 0;
  for (size_t i = 1; i < kLoops; ++i) {
    if (inFlight_[i].load(std::memory_order_relaxed) <
        inFlight_[least].load(std::memory_order_relaxed)) {
      least = i;
    }
  }
  inFlight_[least].fetch_add(1, std::memory_order_relaxed);
  return least;
}

CURLcode TransferLoops::Perform(Handle& h) {
  size_t i = join();
  if (i != 0 && !loops_[i].Start(maxIdle_).empty()) {
    inFlight_[i].fetch_sub(1, std::memory_order_relaxed);
    i = 0;
    inFlight_[i].fetch_add(1, std::memory_order_relaxed);
  }
  const CURLcode rc = loops_[i].Perform(h);
  inFlight_[i].fetch_sub(1, std::memory_order_relaxed);
  return rc;
}

curl_socket_t TransferLoop::OpenSocket(void* handle, curlsocktype /*purpose*/,
                                       curl_sockaddr* address) {
  auto* h = static_cast<Handle*>(handle);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    h->socket.openErrno = errno;
    return CURL_SOCKET_BAD;
  }
  h->socket.opened = true;
  h->loop->sockets_[fd] = h->curl;
  return fd;
}

int TransferLoop::CloseSocket(void* loop, curl_socket_t fd) {
  auto* l = static_cast<TransferLoop*>(loop);
  if (auto it = l->sockets_.find(fd); it != l->sockets_.end()) {
    // With more connections open than it keeps, libcurl closes the oldest
    // idle one of the loop's cache as a transfer ends, and that is the ending
    // transfer's own when every other is in use: a close that is no sign of
    // bytes beyond its answer. Where some other connection is idle, libcurl
    // would have closed that one instead, so the close was for the
    // transfer's own reasons.
    const auto otherIdle = [fd](const auto& s) { return s.first != fd && s.second == nullptr; };
    if (it->second != nullptr && l->sockets_.size() > l->maxIdle_ &&
        std::none_of(l->sockets_.begin(), l->sockets_.end(), otherIdle)) {
      l->crowdedOut_.insert(it->second);
    }
    l->sockets_.erase(it);
  }
  return ::close(fd);
}

int TransferLoop::watchSocket(CURL* easy, curl_socket_t fd, int what, void* loop,
                              void* /*socketData*/) {
  auto* l = static_cast<TransferLoop*>(loop);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(l->epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  if (auto it = l->sockets_.find(fd); it != l->sockets_.end()) it->second = easy;
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  if (::epoll_ctl(l->epollFd_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
    ::epoll_ctl(l->epollFd_, EPOLL_CTL_ADD, fd, &ev);
  }
  return 0;
}

int TransferLoop::setTimer(CURLM* /*multi*/, long ms, void* loop) {
  auto* l = static_cast<TransferLoop*>(loop);
  if (ms < 0) {
    l->timer_.reset();
  } else {
    l->timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

void TransferLoop::spoil(curl_socket_t fd) {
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

void TransferLoop::dropSpoiltConnections() {
  std::vector<pollfd> idle;
  for (const auto& [fd, user] : sockets_) {
    if (!user) idle.push_back({fd, POLLIN, 0});
  }
  if (idle.empty() || ::poll(idle.data(), idle.size(), 0) <= 0) return;
  for (const pollfd& p : idle) {
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) spoil(p.fd);
  }
}

void TransferLoop::endTransfers() {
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
    // answer cut short by the client or not HTTP at all leaves the
    // connection in no known state: it is closed rather than kept for a
    // request it would mislead.
    // libcurl itself closes a connection whose last read held more than the
    // answer, and says nothing (then it names no connection): that too is a
    // connection with bytes beyond, unless the Engine asked for the close.
    const bool crowdedOut = crowdedOut_.erase(easy) > 0;
    const bool beyond =
        (own != sockets_.end() && hasStrayBytes(kept)) ||
        (result == CURLE_OK && kept == CURL_SOCKET_BAD && !h->askedClose && !crowdedOut);
    if (own != sockets_.end() &&
        (beyond || result == CURLE_WRITE_ERROR || result == CURLE_UNSUPPORTED_PROTOCOL ||
         result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_ABORTED_BY_CALLBACK)) {
      spoil(kept);
    }
    std::lock_guard lock(mu_);
    h->result = result;
    h->reused = connects == 0;
    h->beyond = beyond;
    h->done = true;
    h->ended.notify_one();
  }
}

void TransferLoop::drive(Handle& own) {
  std::vector<Handle*> added;
  std::vector<epoll_event> events(64);
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (own.done) return;
      added.swap(queue_);
    }
    if (!added.empty()) {
      dropSpoiltConnections();
      for (Handle* h : added) {
        crowdedOut_.erase(h->curl);  // a pooled handle's mark from an earlier transfer
        if (CURLMcode mc = curl_multi_add_handle(multi_, h->curl); mc != CURLM_OK) {
          std::lock_guard lock(mu_);
          h->result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
          h->done = true;
          h->ended.notify_one();
        }
      }
      added.clear();
      // Steps the new transfers before the first wait: each connects and
      // sends its request at once.
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running_);
      endTransfers();
      continue;
    }
    // Without a timer from libcurl, transfers in flight are still stepped
    // once a second, so that none can wait on a timer it did not announce.
    int waitMs = 1000;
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
      curl_multi_socket_action(multi_, fd, flags, &running_);
    }
    if (timer_ ? *timer_ <= std::chrono::steady_clock::now() : n == 0) {
      timer_.reset();
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running_);
    }
    endTransfers();
  }
}

}  // namespace swarm::client
