#include "src/client/answer_buffer.h"

#include <algorithm>
#include <utility>

namespace swarm::client {

bool AnswerBudget::Take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > kAnswersBudget - std::min(used, kAnswersBudget)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

AnswerBuffer::Append AnswerBuffer::growTo(size_t capacity) {
  body_.reserve(capacity);
  return Append::kOk;
}

AnswerBuffer::Append AnswerBuffer::Reserve(size_t room, size_t padding) {
  const size_t want = std::min(room, kMaxReserve) + padding;
  if (want <= body_.capacity()) return Append::kOk;
  return growTo(want);
}

AnswerBuffer::Append AnswerBuffer::Add(const char* data, size_t n, size_t padding) {
  if (n > kMaxAnswer - body_.size()) return Append::kTooLarge;
  if (body_.size() + n + padding > body_.capacity()) {
    // Doubling, but never past the limit: the last step to a full answer
    // then holds the limit and half of it, not twice the limit.
    const size_t want = std::max(body_.size() + n, 2 * body_.capacity());
    growTo(std::min(want, kMaxAnswer) + padding);
  }
  body_.append(data, n);
  return Append::kOk;
}

std::string AnswerBuffer::Take() { return std::exchange(body_, std::string()); }

void AnswerBuffer::Free() { body_ = std::string(); }

}  // namespace swarm::client
