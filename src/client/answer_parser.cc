#include "src/client/answer_parser.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <limits>

namespace swarm::client {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// A head larger than this is no Engine's: the Engine's are well below 1 KiB.
constexpr uint32_t kMaxHead = 64u << 10;

}  // namespace

// Beast's parser with the body going into the answer's buffer. Limits it
// hits end the parse with an error of Beast's (body_limit) and the reason
// kept in stop_.
class AnswerParser::Impl : public http::basic_parser<false> {
 public:
  Impl(AnswerBudget& budget, const AnswerLimits& limits) : limits_(limits), body_(budget) {
    eager(true);
    header_limit(kMaxHead);
    // The limits below are the client's. Not boost::none: Beast 1.74
    // compares a Content-Length with the empty limit and finds it larger.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  AnswerBuffer& Body() { return body_; }
  int Status() const { return status_; }
  State Stopped() const { return stop_; }

 private:
  void on_request_impl(http::verb /*method*/, string_view /*methodText*/, string_view /*target*/,
                       int /*version*/, error_code& /*ec*/) override {}
  void on_response_impl(int code, string_view /*reason*/, int /*version*/,
                        error_code& /*ec*/) override {
    status_ = code;
  }
  void on_field_impl(http::field /*name*/, string_view /*nameText*/, string_view /*value*/,
                     error_code& /*ec*/) override {}
  void on_header_impl(error_code& /*ec*/) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         error_code& /*ec*/) override {
    refusal_ = status_ != 200;
    bound_ = refusal_ ? limits_.maxRefusalBody : limits_.maxBody;
    // Room for the whole body at once where its length is given, up to the
    // limit; the budget counts only the bytes that come, so a length that
    // lies takes address space, not the budget, and an answer fails on its
    // bytes, not on its word.
    size_t room =
        length ? static_cast<size_t>(std::min<std::uint64_t>(*length, bound_)) : limits_.expected;
    if (refusal_) room = std::min(room, bound_);
    body_.Reserve(room, limits_.padding);
  }

  std::size_t on_body_impl(string_view data, error_code& ec) override { return add(data, ec); }
  void on_chunk_header_impl(std::uint64_t /*size*/, string_view /*extensions*/,
                            error_code& /*ec*/) override {}
  std::size_t on_chunk_body_impl(std::uint64_t /*remain*/, string_view data,
                                 error_code& ec) override {
    return add(data, ec);
  }
  void on_finish_impl(error_code& /*ec*/) override {}

  size_t add(string_view data, error_code& ec) {
    size_t take = data.size();
    if (refusal_) take = std::min(take, bound_ - body_.Body().size());
    if (!refusal_ && take > bound_ - body_.Body().size()) {
      stop(State::kTooLarge, ec);
      return 0;
    }
    switch (body_.Add(data.data(), take, limits_.padding)) {
      case AnswerBuffer::Append::kOk:
        break;
      case AnswerBuffer::Append::kTooLarge:
        stop(State::kTooLarge, ec);
        return 0;
      case AnswerBuffer::Append::kOverBudget:
        stop(State::kOverBudget, ec);
        return 0;
    }
    if (take < data.size()) stop(State::kCut, ec);
    return take;
  }

  void stop(State why, error_code& ec) {
    stop_ = why;
    ec = http::error::body_limit;
  }

  const AnswerLimits limits_;
  AnswerBuffer body_;
  int status_ = 0;
  bool refusal_ = false;
  size_t bound_ = 0;
  State stop_ = State::kMore;
};

AnswerParser::AnswerParser(AnswerBudget& budget, const AnswerLimits& limits)
    : impl_(std::make_unique<Impl>(budget, limits)) {}

AnswerParser::~AnswerParser() = default;

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

AnswerParser::State AnswerParser::Feed(std::string_view data, size_t* used) {
  *used = 0;
  if (impl_->is_done()) return State::kDone;
  // Beast waits for a whole head before it looks at the start of one; bytes
  // that cannot begin an answer are no answer at once, however few.
  // Until Beast takes bytes, data holds the answer's first ones.
  if (taken_ == 0) {
    constexpr std::string_view kStart = "HTTP/";
    const size_t n = std::min(data.size(), kStart.size());
    if (data.substr(0, n) != kStart.substr(0, n)) return State::kNotHttp;
  }
  error_code ec;
  *used = impl_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
  taken_ += *used;
  if (!ec) return impl_->is_done() ? State::kDone : State::kMore;
  if (ec == http::error::need_more) return State::kMore;
  if (impl_->Stopped() != State::kMore) return impl_->Stopped();
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
    return State::kBadChunk;
  }
  why_ = lowerFirst(ec.message());
  return State::kMalformed;
}

AnswerParser::State AnswerParser::End() {
  if (impl_->is_done()) return State::kDone;
  if (!impl_->got_some()) return State::kMore;
  error_code ec;
  impl_->put_eof(ec);
  if (!ec && impl_->is_done()) return State::kDone;
  if (ec == http::error::partial_message || ec == http::error::need_more || !ec) {
    return State::kMore;
  }
  why_ = lowerFirst(ec.message());
  return State::kMalformed;
}

bool AnswerParser::HasHead() const { return impl_->is_header_done(); }
int AnswerParser::Status() const { return impl_->Status(); }
bool AnswerParser::KeepAlive() const { return impl_->is_header_done() && impl_->keep_alive(); }
AnswerBuffer& AnswerParser::Body() { return impl_->Body(); }

}  // namespace swarm::client
