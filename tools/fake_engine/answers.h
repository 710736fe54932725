// The Engine's answers: what the fake Engine says to each request when no
// fault bends it, worked out from the swarm state alone.
//
// Thread-safety: Answers is immutable once built; Route may be called from
// any thread.
#ifndef TOOLS_FAKE_ENGINE_ANSWERS_H_
#define TOOLS_FAKE_ENGINE_ANSWERS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/fake_engine/state.h"

namespace fake_engine {

// Bodies above this size go out chunked unless a fault says otherwise, as the
// Engine's HTTP server does.
inline constexpr size_t kChunkAbove = 2048;

// Appends data as one chunk of a chunked body.
void AppendChunk(std::string& out, std::string_view data);
// The Engine's error body, {"message":"..."} and a newline.
std::string MessageBody(std::string_view message);

// The filters of a list request, each name with its values, in the order given.
using FilterMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::string> services;  // the request's service filter, for faults
  // A body that is the same for every request, served without a copy
  // (instead of body), and the same already in chunks.
  const std::string* shared = nullptr;
  const std::string* prechunked = nullptr;

  void Fail(int s, std::string b) {
    status = s;
    body = std::move(b);
  }
};

class Answers {
 public:
  // state must outlive the Answers.
  explicit Answers(const State& state);
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  // The normal answer to a GET of target (path and query as received).
  void Route(std::string_view target, Answer* out) const;

 private:
  using ListAnswer = void (Answers::*)(const FilterMap&, std::string_view query, Answer*) const;

  // Reads the request's filters, refused alike for every list, then answers.
  void listAnswer(ListAnswer answer, std::string_view query, Answer* out) const;
  void tasksAnswer(const FilterMap& filters, std::string_view query, Answer* out) const;
  void servicesAnswer(const FilterMap& filters, std::string_view query, Answer* out) const;
  void nodesAnswer(const FilterMap& filters, std::string_view query, Answer* out) const;
  void networksAnswer(const FilterMap& filters, std::string_view query, Answer* out) const;

  const State& state_;
  std::string servicesBody_;
  std::string servicesChunked_;  // servicesBody_ in chunks, with the last one
  std::string servicesStatusBody_;  // with each service's ServiceStatus
  std::string servicesStatusChunked_;
};

}  // namespace fake_engine

#endif  // TOOLS_FAKE_ENGINE_ANSWERS_H_
