// Reading one Engine answer out of the bytes a connection delivers: its
// status, whether the connection may be kept, and its body, put into an
// AnswerBuffer as it comes (Boost.Beast's response parser does the HTTP).
//
// Thread-safety: one parser per answer, used by one thread.
#ifndef SRC_CLIENT_ANSWER_PARSER_H_
#define SRC_CLIENT_ANSWER_PARSER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "src/client/answer_buffer.h"

namespace swarm::client {

// What an answer may take.
struct AnswerLimits {
  size_t maxBody = kMaxAnswer;        // of a status 200 answer; past it kTooLarge
  size_t maxRefusalBody = 64u << 10;  // of any other status; past it the body is cut
  size_t expected = 0;                // room for a body of unknown length
  size_t padding = 0;                 // spare capacity kept behind the body
};

class AnswerParser {
 public:
  enum class State {
    kMore,        // the answer needs more bytes
    kDone,        // a whole answer
    kCut,         // a refusal's body reached its bound: what came is the answer
    kTooLarge,    // the body passed maxBody
    kOverBudget,  // the answers in flight passed their budget
    kBadChunk,    // a chunk's size line is broken
    kNotHttp,     // bytes that cannot begin an HTTP answer
    kMalformed,   // a broken head, or a body the framing of which is broken
  };

  AnswerParser(AnswerBudget& budget, const AnswerLimits& limits);
  ~AnswerParser();
  AnswerParser(const AnswerParser&) = delete;
  AnswerParser& operator=(const AnswerParser&) = delete;

  // Reads what it can of data; *used is set to the bytes taken. Bytes not
  // taken in state kMore must be offered again with more behind them (an
  // answer's head is read whole); in state kDone they are beyond the answer.
  State Feed(std::string_view data, size_t* used);
  // The connection's end: kDone when the answer's body runs to the end,
  // else the state the answer is left in (kMore: cut short).
  State End();

  // Whether the whole head has been read.
  bool HasHead() const;
  int Status() const;
  // Whether the connection may carry another request after this answer; no
  // before its head.
  bool KeepAlive() const;
  // The parser's words for the last kMalformed.
  const std::string& Why() const { return why_; }
  AnswerBuffer& Body();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  size_t taken_ = 0;  // bytes the parser took so far
  std::string why_;
};

}  // namespace swarm::client

#endif  // SRC_CLIENT_ANSWER_PARSER_H_
