// The texts of the Engine client's failures: what became of a transfer, in
// the words an operator reads after "GET <url> via unix socket <path>: ", and
// the text of an Engine's refusal.
#ifndef SRC_CLIENT_CURL_ERRORS_H_
#define SRC_CLIENT_CURL_ERRORS_H_

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "sdk/errs/errs.h"

namespace swarm::client {

// What became of a transfer's socket, for naming why its connect failed:
// libcurl 7.88 loses the system's reason in two cases. When socket() fails
// (descriptors exhausted) it keeps no errno at all. When the Engine's listen
// queue is full, its non-blocking connect gets EAGAIN, which it takes for a
// connect in progress; the socket then reports a hang-up with no error
// pending, and that is the only way its connect fails with no system error
// once the socket exists. (Connecting here and answering
// CURL_SOCKOPT_ALREADY_CONNECTED would keep the reason, but 7.88 calls
// connect() again regardless and fails with EISCONN.)
struct SocketOutcome {
  int openErrno = 0;    // socket() failed with this
  bool opened = false;  // a socket was made for the transfer
};

// A failed transfer as libcurl left it.
struct TransferFailure {
  CURLcode code = CURLE_OK;
  std::string_view detail;  // libcurl's error buffer, or its text for the code
  long osErrno = 0;         // CURLINFO_OS_ERRNO; may be an earlier transfer's
  SocketOutcome socket;
  long timeoutMs = 0;           // the limit named when it timed out
  bool tooLarge = false;        // the answer passed the per-answer limit
  bool overBudget = false;      // the answers in flight passed their budget
  bool resendRefused = false;   // the connection died again after the one resend
};

// The reason, without the request: "connect: no such file or directory".
std::string FailureReason(const TransferFailure& f);

// The most of a refusal's body that is read: far above any message the
// Engine writes, far below what a broken one could send.
inline constexpr size_t kMaxRefusalBody = 64u << 10;

// The message of an Engine error body ({"message":"..."}), or nothing when
// the body is not one whole JSON value of that form or its message is empty.
std::optional<std::string> EngineMessage(std::string_view body);

// The error of a refusal (a status other than 200) of request ("GET <url>
// via unix socket <path>"): the Engine's message when it has one; else a
// text naming the status and the request, in the form of the transport
// errors, followed by the body (cut is set when the body was longer than
// kMaxRefusalBody and body holds its start).
sdk::errs::Error Refusal(long status, std::string_view body, bool cut, std::string_view request);

// libcurl's texts start with a capital letter; ours follow a colon.
std::string LowerFirst(std::string s);

// Whether an Engine's refusal says that the API version asked is below the
// oldest it serves: "client version 1.41 is too old. Minimum supported API
// version is 1.44, ...".
bool IsVersionTooOld(std::string_view message);

}  // namespace swarm::client

#endif  // SRC_CLIENT_CURL_ERRORS_H_
