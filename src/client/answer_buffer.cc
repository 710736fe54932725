#include "src/client/answer_buffer.h"

#include <algorithm>
#include <new>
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
  // The copy is counted while it exists beside the old bytes.
  const size_t moved = body_.size();
  if (!budget_.Take(moved)) return Append::kOverBudget;
  try {
    std::string next;
    next.reserve(capacity);
    next.append(body_);
    body_.swap(next);
  } catch (const std::bad_alloc&) {
    budget_.Give(moved);
    return Append::kOverBudget;
  }
  budget_.Give(moved);
  return Append::kOk;
}

void AnswerBuffer::Reserve(size_t room, size_t padding) {
  const size_t want = room + padding;
  if (want <= body_.capacity()) return;
  try {
    std::string next;
    next.reserve(want);
    next.append(body_);
    body_.swap(next);
  } catch (const std::bad_alloc&) {
    // Grown as the bytes come instead.
  }
}

AnswerBuffer::Append AnswerBuffer::Add(const char* data, size_t n, size_t padding) {
  if (n > kMaxAnswer - body_.size()) return Append::kTooLarge;
  if (!budget_.Take(n)) return Append::kOverBudget;
  held_ += n;
  const size_t needed = body_.size() + n + padding;
  if (needed > body_.capacity()) {
    // The smallest step of the limit halved that is at least twice today's
    // room and holds the bytes.
    size_t step = kMaxAnswer;
    const size_t floor = std::max(needed - padding, 2 * body_.capacity());
    while (step / 2 >= floor && step / 2 > 0) step /= 2;
    if (Append a = growTo(std::max(step + padding, needed)); a != Append::kOk) return a;
  }
  body_.append(data, n);
  return Append::kOk;
}

std::string AnswerBuffer::Take() {
  budget_.Give(held_);
  held_ = 0;
  return std::exchange(body_, std::string());
}

void AnswerBuffer::Free() {
  // Assigning an empty string would keep the capacity; swapping frees it.
  std::string().swap(body_);
  budget_.Give(held_);
  held_ = 0;
}

}  // namespace swarm::client
