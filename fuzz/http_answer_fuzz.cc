// The Engine client's answer parser over arbitrary bytes from the Engine.
// The first input byte is the size of the pieces the bytes come in (0: all
// at once), the rest is what the connection delivers. An answer must come
// out the same whichever way its bytes are cut, and within its limits.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "src/client/answer_parser.h"

namespace {

namespace client = swarm::client;

// Small limits, so that inputs reach them.
constexpr size_t kMaxBody = 4096, kMaxRefusal = 256, kPadding = 64;

struct Outcome {
  client::AnswerParser::State state = client::AnswerParser::State::kMore;
  int status = 0;
  bool keepAlive = false;
  std::string body;
  size_t beyond = 0;  // bytes left behind a whole answer
};

// Feeds bytes in pieces of step (0: one piece) the way a connection's reads
// do: what the parser leaves is offered again with the next piece in front
// of it; the connection's end follows the last.
Outcome parse(std::string_view bytes, size_t step) {
  client::AnswerBudget budget;
  client::AnswerLimits limits;
  limits.maxBody = kMaxBody;
  limits.maxRefusalBody = kMaxRefusal;
  limits.padding = kPadding;
  client::AnswerParser parser(budget, limits);
  Outcome out;
  std::string pending;
  size_t at = 0;
  while (out.state == client::AnswerParser::State::kMore) {
    if (at == bytes.size()) {
      out.state = parser.End();
      break;
    }
    const size_t n = step == 0 ? bytes.size() - at : std::min(step, bytes.size() - at);
    pending.append(bytes.substr(at, n));
    at += n;
    size_t used = 0;
    out.state = parser.Feed(pending, &used);
    fuzz::Check(used <= pending.size(), "took more than it was given");
    pending.erase(0, used);
  }
  if (out.state == client::AnswerParser::State::kDone) {
    out.beyond = pending.size() + (bytes.size() - at);
  }
  out.status = parser.Status();
  out.keepAlive = parser.KeepAlive();
  out.body = parser.Body().Body();
  fuzz::Check(budget.Used() == out.body.size(), "the budget counts other than the body's bytes");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t step = in.Byte();
  const std::string_view bytes = in.Rest();
  const Outcome whole = parse(bytes, 0);
  const Outcome cut = parse(bytes, step);
  using State = client::AnswerParser::State;
  const size_t bound = whole.status == 200 ? kMaxBody : kMaxRefusal;
  fuzz::Check(whole.body.size() <= bound, "a body past its limit", fuzz::Show(bytes));
  if (whole.state == State::kDone || whole.state == State::kCut) {
    fuzz::Check(whole.status >= 0 && whole.status <= 999, "a status of more than three digits");
  }
  // A head is read whole, so where the bytes are cut changes nothing of a
  // whole answer (or of where the limits stop one).
  if (whole.state == State::kDone || whole.state == State::kCut ||
      whole.state == State::kTooLarge) {
    fuzz::Check(cut.state == whole.state, "the answer depends on how its bytes came",
                fuzz::Show(bytes));
  }
  if (whole.state == State::kDone || whole.state == State::kCut) {
    fuzz::Check(
        cut.status == whole.status && cut.body == whole.body && cut.keepAlive == whole.keepAlive,
        "the answer depends on how its bytes came", fuzz::Show(bytes));
  }
  if (whole.state == State::kDone) {
    fuzz::Check(cut.beyond == whole.beyond, "bytes beyond the answer depend on the reads",
                fuzz::Show(bytes));
  }
  return 0;
}
