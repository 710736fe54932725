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

// What all answers in flight may hold together: two answers of 200 MB
// beside ordinary ones. Past it the answer that asks for more fails, so that
// a burst of endless answers cannot take the machine's memory.
inline constexpr size_t kAnswersBudget = 512u << 20;

// Bytes the answers in flight hold: the bytes that came, and the copy while
// a buffer grows. Room made but not yet written is not counted: the system
// gives it memory only as it is written.
class AnswerBudget {
 public:
  // Takes n bytes; false (nothing taken) when they would pass the budget.
  bool Take(size_t n);
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> used_{0};
};

// One answer's body. Grown in steps of the limit halved (… 64, 128, 256 MiB),
// each step a new buffer of exactly the size chosen (std::string's own
// reserve may double a request that is not twice its capacity); while the
// bytes move, the budget counts them twice.
class AnswerBuffer {
 public:
  explicit AnswerBuffer(AnswerBudget& budget) : budget_(budget) {}
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;
  ~AnswerBuffer() { Free(); }

  enum class Append { kOk, kTooLarge, kOverBudget };
  // Makes room for at least room bytes and padding before the first bytes
  // come: a Content-Length, or a guess. Only what is written counts; room
  // the system cannot give is left to be made as the bytes come.
  void Reserve(size_t room, size_t padding);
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
  size_t held_ = 0;  // of the budget: body_'s bytes
};

}  // namespace swarm::client

#endif  // SRC_CLIENT_ANSWER_BUFFER_H_
