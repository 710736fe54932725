// The Engine client's transfers: each runs on one of a few libcurl multi
// handles (loops), through libcurl's socket interface. A multi handle of each
// request's own (what curl_easy_perform makes) brings a wake-up socket pair of
// its own, two descriptors beside each Engine connection; shared, a loop's
// pair, epoll instance and eventfd are four descriptors for each loop
// started, and each request in flight holds just its connection.
//
// No thread of its own: the querying threads take turns driving a loop. A
// query that finds no driver becomes it and runs the loop until its own
// transfer ends, moving every other transfer's bytes meanwhile; the others
// wait for their end, or for their turn to drive when the driver's own
// transfer ends first. A query alone thus runs its transfer on its own
// thread, with no hand-over at all, and no export ever waits for a thread
// to be made for the client. With one loop, one driver would move the bytes
// of every export in flight while the other threads sleep; several loops let
// that many threads move bytes at once.
#ifndef SRC_CLIENT_TRANSFER_LOOP_H_
#define SRC_CLIENT_TRANSFER_LOOP_H_

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace swarm::client {

struct Handle;

class TransferLoop {
 public:
  TransferLoop() = default;
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;
  ~TransferLoop();

  // Sets up the multi handle and its descriptors at the first call that
  // finds them missing (a query). The reason when that fails; the next call
  // tries again. Not at start-up: a process short of descriptors must still
  // reach its agent, and say why each export fails. At most maxIdle idle
  // connections stay in the loop's cache.
  std::string Start(size_t maxIdle);

  // Runs the transfer set up on h to its end, driving the loop whenever no
  // other thread does. Start must have succeeded.
  CURLcode Perform(Handle& h);

  // libcurl's socket callbacks, on the driving thread: the connection opened
  // for a transfer, and closed when it leaves the cache (the loop's; a
  // connection may be closed long after its handle is gone).
  static curl_socket_t OpenSocket(void* handle, curlsocktype purpose, curl_sockaddr* address);
  static int CloseSocket(void* loop, curl_socket_t fd);

 private:
  static int watchSocket(CURL* easy, curl_socket_t fd, int what, void* loop, void* socketData);
  static int setTimer(CURLM* multi, long ms, void* loop);

  // Undoes what a failed Start made.
  void tearDown();
  // Drives the loop until own's transfer has ended: adds the handles handed
  // over, moves their bytes as the sockets allow, and ends each transfer.
  void drive(Handle& own);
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

  // Guards the start, the queue of handles handed over, the driving turn,
  // the waiting handles and each handle's end of transfer.
  std::mutex mu_;
  std::atomic<bool> started_{false};
  size_t maxIdle_ = 0;  // set by Start before started_
  std::vector<Handle*> queue_;
  bool driving_ = false;          // a thread drives the loop
  std::vector<Handle*> waiting_;  // handles whose thread waits, not driving

  // Owned by the driving thread (set up by Start before any drives); the
  // turn passes under mu_.
  CURLM* multi_ = nullptr;
  int epollFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: new handles in the queue, or the end
  std::optional<std::chrono::steady_clock::time_point> timer_;
  // Every connection libcurl has open, and the transfer using it (null:
  // idle in the cache). A connection counts as used from the first time
  // libcurl watches it for a transfer until that transfer ends.
  std::map<curl_socket_t, CURL*> sockets_;
  // Transfers whose connection libcurl may have closed only for want of room
  // in its cache (see CloseSocket): such a close says nothing of the answer.
  std::set<CURL*> crowdedOut_;
  int running_ = 0;  // transfers in flight, as libcurl last said
};

// The loops of a client. A query joins the loop with the fewest transfers in
// flight, the first of them on a tie: one without any has no driver, so the
// query drives it at once, and a query alone always finds the first loop and
// the connection it keeps. Up to kLoops exports in flight thus each drive a
// loop of their own; more share them. A loop is started when a query first
// joins it, so a client never asked more than one thing at a time holds the
// descriptors of one loop only; a loop that cannot be started (no descriptor
// left) sends its query to the first loop instead.
class TransferLoops {
 public:
  // The exports an agent's pollers run at once, each moving its own bytes;
  // every loop costs four descriptors from its first query on.
  static constexpr size_t kLoops = 8;

  // maxIdle idle connections are kept in all, shared out among the loops.
  explicit TransferLoops(size_t maxIdle) : maxIdle_(std::max<size_t>(1, maxIdle / kLoops)) {}

  // Starts the first loop (see TransferLoop::Start).
  std::string Start() { return loops_[0].Start(maxIdle_); }
  // Runs h's transfer on a loop (see TransferLoop::Perform). Start must have
  // succeeded.
  CURLcode Perform(Handle& h);

 private:
  // The loop a query joins, counted in inFlight_.
  size_t join();

  const size_t maxIdle_;  // of each loop
  std::array<TransferLoop, kLoops> loops_;
  // Transfers on each loop. Two queries that find every loop busy at once
  // may both join the same least busy one: it only waits its turn.
  std::array<std::atomic<int>, kLoops> inFlight_ = {};
};

}  // namespace swarm::client

#endif  // SRC_CLIENT_TRANSFER_LOOP_H_
