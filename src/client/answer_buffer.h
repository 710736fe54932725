// The memory of the Engine's answers while they arrive: each answer's buffer,
// grown so that it never holds much more than the answer, and one budget for
// all answers in flight together.
#ifndef SRC_CLIENT_ANSWER_BUFFER_H_
#define SRC_CLIENT_ANSWER_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <string>

namespace swarm::client {

// The largest Engine answer taken: far above any real swarm's largest list
// (the tasks of 10,000 services with their history are about 50 MB), far
// below what would end the process. An Engine that sends more (an endless
// body) fails that request, not every export in flight.
inline constexpr size_t kMaxAnswer = 256u << 20;

// What all answers in flight may hold together: one answer at the limit
// while it grows (half the limit and the limit, for the copy), with room for
// ordinary ones beside it. Past it the answer that asks for more fails,
// so that a burst of endless answers cannot take the machine's memory.
inline constexpr size_t kAnswersBudget = 512u << 20;

// The most room made for a body before its bytes arrive: more than a list of
// tens of thousands of services, less than a lying Content-Length may claim.
inline constexpr size_t kMaxReserve = 64u << 20;

// Bytes taken by the buffers of every answer in flight.
class AnswerBudget {
 public:
  // Takes n bytes; false (nothing taken) when they would pass the budget.
  bool Take(size_t n);
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> used_{0};
};

// One answer's body. Grown in steps of the limit halved (… 64, 128, 256 MiB):
// the last step to a full answer then holds half the limit and the limit
// during its copy, 1.5 times the limit, never twice. std::string's own
// reserve may double a request that is not twice its capacity, so each step
// makes a new buffer of exactly the size chosen.
class AnswerBuffer {
 public:
  explicit AnswerBuffer(AnswerBudget& budget) : budget_(budget) {}
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;
  ~AnswerBuffer() { Free(); }

  enum class Append { kOk, kTooLarge, kOverBudget };
  // Makes room for at least room bytes and padding before the first bytes
  // come (a guess; never more than kMaxReserve).
  Append Reserve(size_t room, size_t padding);
  // Appends bytes, keeping padding bytes of spare capacity behind them.
  Append Add(const char* data, size_t n, size_t padding);

  const std::string& Body() const { return body_; }
  bool Empty() const { return body_.empty(); }
  // The body, handed out whole; the budget no longer counts it.
  std::string Take();
  // Drops the body and its memory.
  void Free();

 private:
  Append growTo(size_t capacity);

  AnswerBudget& budget_;
  std::string body_;
  size_t held_ = 0;  // of the budget, for body_'s capacity
};

}  // namespace swarm::client

#endif  // SRC_CLIENT_ANSWER_BUFFER_H_
