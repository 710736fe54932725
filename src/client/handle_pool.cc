#include "src/client/handle_pool.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "src/client/records.h"
#include "src/client/transfer_loop.h"

namespace swarm::client {
namespace {

// Whether a kept handle still holds the system error of an earlier failure.
// libcurl never clears it, so a later connect that fails without one (a full
// listen queue) would be reported with the stale reason; such a handle is
// replaced by a fresh one.
bool hasSystemError(CURL* curl) {
  long osErrno = 0;
  return curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK || osErrno != 0;
}

// libcurl's write callback: the body, sized once before its first bytes. A
// refusal's body is read to kMaxRefusalBody; the transfer ends there.
size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handle*>(user);
  const size_t bytes = size * n;
  if (!h->sized) {
    h->sized = true;
    long status = 0;
    if (curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    h->refusal = status != 200;
    // An answer with a Content-Length gets exactly that; a chunked one the
    // size of the last of its kind. A Content-Length is the peer's word, not
    // bytes received: room beyond kMaxReserve is made only as the bytes come.
    curl_off_t length = -1;
    if (curl_easy_getinfo(h->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      h->expected = static_cast<size_t>(length);
    }
    const size_t room = h->refusal ? std::min(h->expected, kMaxRefusalBody) : h->expected;
    if (h->answer.Reserve(room, kBodyPadding) != AnswerBuffer::Append::kOk) {
      h->overBudget = true;
      return 0;
    }
  }
  size_t take = bytes;
  if (h->refusal) take = std::min(bytes, kMaxRefusalBody - h->answer.Body().size());
  switch (h->answer.Add(data, take, kBodyPadding)) {
    case AnswerBuffer::Append::kOk:
      break;
    case AnswerBuffer::Append::kTooLarge:
      h->tooLarge = true;
      return 0;
    case AnswerBuffer::Append::kOverBudget:
      h->overBudget = true;
      return 0;
  }
  if (take < bytes) {
    h->cut = true;
    return 0;
  }
  return bytes;
}

// libcurl's call for each line of the answer's head: only whether the Engine
// means to close the connection matters here.
size_t headerLine(char* data, size_t size, size_t n, void* user) {
  const size_t bytes = size * n;
  constexpr std::string_view kName = "connection:";
  std::string_view line(data, bytes);
  if (line.size() > kName.size() &&
      std::equal(kName.begin(), kName.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string value(line.substr(kName.size()));
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.find("close") != std::string::npos) static_cast<Handle*>(user)->askedClose = true;
  }
  return bytes;
}

// libcurl's call before each request it sends: the first, and its own resend
// of one whose kept connection died without answering, which may fall on
// another kept connection the Engine closes in turn. Past the sends allowed
// the transfer ends instead.
int beforeRequest(void* user, char* /*primaryIp*/, char* /*localIp*/, int /*primaryPort*/,
                  int /*localPort*/) {
  auto* h = static_cast<Handle*>(user);
  if (h->sendsLeft <= 0) {
    h->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  --h->sendsLeft;
  ++h->sent;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

void Handle::Reset(int sends) {
  error[0] = '\0';
  socket = SocketOutcome{};
  answer.Free();
  sized = tooLarge = overBudget = refusal = cut = resendRefused = false;
  sendsLeft = sends;
  sent = 0;
  reused = beyond = askedClose = false;
}

sdk::errs::Result<std::unique_ptr<Handle>> HandlePool::Acquire() {
  while (true) {
    std::unique_ptr<Handle> kept;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      kept = std::move(idle_.back());
      idle_.pop_back();
    }
    if (!hasSystemError(kept->curl)) return kept;
    // Dropped; a fresh handle has no stale error.
  }
  return newHandle();
}

sdk::errs::Result<std::unique_ptr<Handle>> HandlePool::newHandle() {
  auto h = std::make_unique<Handle>(budget_);
  h->curl = curl_easy_init();
  if (!h->curl) return sdk::errs::Platform("curl: cannot create a transfer handle");
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h->curl, opt, value);
  };
  set(CURLOPT_UNIX_SOCKET_PATH, socketPath_.c_str());
  set(CURLOPT_OPENSOCKETFUNCTION, &TransferLoop::OpenSocket);
  set(CURLOPT_OPENSOCKETDATA, h.get());
  // Its data, the loop, is set by the loop each transfer runs on.
  set(CURLOPT_CLOSESOCKETFUNCTION, &TransferLoop::CloseSocket);
  // Proxy settings from the environment must never redirect the socket.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Timeouts must not rely on SIGALRM: exports run on many threads.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_ERRORBUFFER, h->error);
  set(CURLOPT_WRITEFUNCTION, &appendBody);
  set(CURLOPT_WRITEDATA, h.get());
  set(CURLOPT_HEADERFUNCTION, &headerLine);
  set(CURLOPT_HEADERDATA, h.get());
  set(CURLOPT_PREREQFUNCTION, &beforeRequest);
  set(CURLOPT_PREREQDATA, h.get());
  set(CURLOPT_PRIVATE, h.get());
  if (rc != CURLE_OK) {
    return sdk::errs::Platform(std::string("curl: cannot set up a transfer: ") +
                               LowerFirst(curl_easy_strerror(rc)));
  }
  return h;
}

void HandlePool::Release(std::unique_ptr<Handle> h) {
  h->answer.Free();  // a large answer is not kept alive in the pool
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  // Else it is cleaned up here; its connection stays in its loop's cache.
}

}  // namespace swarm::client
