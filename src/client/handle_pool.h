// The Engine client's transfer handles: one libcurl easy handle with what a
// transfer writes into, and the pool that keeps idle ones for reuse.
#ifndef SRC_CLIENT_HANDLE_POOL_H_
#define SRC_CLIENT_HANDLE_POOL_H_

#include <curl/curl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/errs/errs.h"
#include "src/client/answer_buffer.h"
#include "src/client/curl_errors.h"

namespace swarm::client {

class TransferLoop;

// One easy handle. Its transfers run on a loop's multi handle, whose cache
// keeps the connections between them; the handle itself holds no connection.
struct Handle {
  explicit Handle(AnswerBudget& budget) : answer(budget) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }

  // Sets up the next transfer: nothing of the last one is kept, and at most
  // sends requests go out for it (libcurl resends on its own a request whose
  // kept connection died before answering).
  void Reset(int sends);

  CURL* curl = nullptr;
  TransferLoop* loop = nullptr;  // the loop of its last transfer, its connections' closer
  char error[CURL_ERROR_SIZE] = {};
  SocketOutcome socket;  // of the current transfer
  AnswerBuffer answer;
  size_t expected = 0;       // room to make before the first byte of the body
  bool sized = false;        // the room for the body is made
  bool tooLarge = false;     // the answer passed kMaxAnswer
  bool overBudget = false;   // the answers in flight passed kAnswersBudget
  bool refusal = false;      // the status is not 200: the body is read to kMaxRefusalBody
  bool cut = false;          // a refusal's body was longer than that
  int sendsLeft = 0;         // requests this transfer may still send
  int sent = 0;              // requests it sent
  bool resendRefused = false;

  // Set by the loop when the transfer ends, under the loop's lock.
  std::condition_variable ended;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool reused = false;  // it ran over a connection kept from before
  bool beyond = false;  // bytes were waiting behind its answer
  bool askedClose = false;  // the answer said "Connection: close"
};

// Idle handles kept for reuse; at most kMaxIdleHandles.
class HandlePool {
 public:
  // Handles kept, and idle connections kept in the loops' caches.
  static constexpr size_t kMaxIdleHandles = 8;

  explicit HandlePool(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  // A kept handle, or a new one.
  sdk::errs::Result<std::unique_ptr<Handle>> Acquire();
  // Keeps h for the next transfer, its answer's memory freed.
  void Release(std::unique_ptr<Handle> h);

 private:
  sdk::errs::Result<std::unique_ptr<Handle>> newHandle();

  const std::string socketPath_;
  AnswerBudget budget_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace swarm::client

#endif  // SRC_CLIENT_HANDLE_POOL_H_
