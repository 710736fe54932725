// HTTP/1.1 GETs over the Engine's Unix socket, on the thread that asks: one
// request at a time on each connection, idle connections kept in a small
// pool, every wait bounded by the request's end with poll().
//
// A kept connection is trusted only while it is silent: one that has bytes
// or its end waiting before a request goes out is closed, never reused, and
// one whose answer is followed by more bytes is not kept. What to do with a
// failure (the one retry, the texts of the limits) is the caller's affair.
//
// Thread-safety: Get may be called from any number of threads at once; each
// request holds its connection alone.
//
// Descriptors: one per request in flight, and at most kMaxIdle idle
// connections, closed first when a new connection finds none left.
#ifndef SRC_CLIENT_TRANSPORT_H_
#define SRC_CLIENT_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/client/answer_buffer.h"
#include "src/client/answer_parser.h"

namespace swarm::client {

// The end of one GET, answered or not.
struct Exchange {
  enum class Fault {
    kNone,        // answered: status and body
    kTimedOut,    // the request's end came first
    kTooLarge,    // the body passed the limit of an answer
    kOverBudget,  // the answers in flight passed their budget
    kFailed,      // reason says why
  };
  Fault fault = Fault::kNone;
  // "connect: connection refused", "read: connection closed without an
  // answer"...: what went wrong, in the words that follow the request.
  std::string reason;
  // The request went over a kept connection that gave no answer of its own
  // (it closed first, or had bytes no request asked for): the same request
  // on a new connection may be answered.
  bool retry = false;
  int status = 0;
  std::string body;
  bool cut = false;  // a refusal's body, read to its bound
};

class Transport {
 public:
  // Idle connections kept for the next requests.
  static constexpr size_t kMaxIdle = 8;

  explicit Transport(std::string socketPath);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // GET target ("/v1.41/tasks?...") ending by until; on a new connection when
  // fresh, else on a kept one where there is one. A request begun with less
  // than a millisecond left times out at once, sending nothing.
  Exchange Get(std::string_view target, std::chrono::steady_clock::time_point until, bool fresh,
               AnswerBudget& budget, const AnswerLimits& limits);

 private:
  struct Conn;
  // A kept connection that is silent, or null.
  std::unique_ptr<Conn> takeIdle();
  void keep(std::unique_ptr<Conn> c);
  // Closes one idle connection; false when there is none.
  bool dropIdle();
  // A new connection, or the reason ("connect: ...").
  std::unique_ptr<Conn> connect(std::string* reason);

  const std::string socketPath_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace swarm::client

#endif  // SRC_CLIENT_TRANSPORT_H_
