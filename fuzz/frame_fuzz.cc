// Frame reading over arbitrary byte streams. The input is the whole stream
// the agent would send: it goes into one end of a socket pair (from a thread,
// so that streams larger than the socket buffer still flow) and Read is called
// until it fails. A reference reader over the same bytes says where each Read
// must stop and what it must return; a successful Read carries exactly the
// bytes the frame announced.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "sdk/plugin/comms/connection.h"
#include "sdk/plugin/comms/protocol.h"
#include "sdk/text/errno_text.h"

namespace {

namespace comms = sdk::comms;

uint32_t le32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

// What the next Read must give for the stream that is left: a frame, or an
// error whose rendered text begins with prefix.
struct Expected {
  bool ok = false;
  std::string_view prefix;
  std::string_view body;
};

Expected failure(std::string_view prefix) { return {false, prefix, {}}; }

Expected next(std::string_view& rest) {
  if (rest.size() < 4) return failure("Failed to read type header: ");
  if (le32(rest) != 1) return failure("Only json data type (1) is supported.");
  if (rest.size() < 8) return failure("Failed to read data header: ");
  const auto length = static_cast<int32_t>(le32(rest.substr(4)));
  // A negative length is a malformed frame; which error names it is ours to choose.
  if (length < 0) return failure("Failed to read data ");
  if (rest.size() - 8 < static_cast<size_t>(length)) return failure("Failed to read data body: ");
  const std::string_view body = rest.substr(8, static_cast<size_t>(length));
  rest.remove_prefix(8 + body.size());
  if (!comms::Unmarshal<comms::Common>(body).ok()) {
    return failure("Failed to unmarshal data body: ");
  }
  return {true, {}, body};
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the reader gave up and closed its end
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  int fds[2];
  fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair",
              sdk::text::ErrnoText(errno));
  std::thread writer(sendAll, fds[1], stream);
  {
    comms::Connection conn(fds[0]);
    std::string_view rest = stream;
    for (;;) {
      const sdk::errs::Result<comms::Frame> read = comms::Read(conn);
      const sdk::errs::Error& err = read.error();
      const Expected want = next(rest);
      if (!want.ok) {
        fuzz::Check(err != nullptr, "Read gave a frame where the stream holds none");
        const std::string text = err->Error();
        fuzz::Check(text.rfind(want.prefix, 0) == 0, "Read failed with an unexpected error",
                    text + " (want " + std::string(want.prefix) + "...)");
        break;
      }
      fuzz::Check(err == nullptr, "Read failed on a whole frame", err ? err->Error() : "");
      const comms::Frame& frame = *read;
      fuzz::Check(frame.body == want.body, "Read gave other bytes than the frame announced",
                  fuzz::Show(frame.body));
      const sdk::errs::Result<comms::Common> common = comms::Unmarshal<comms::Common>(frame.body);
      fuzz::Check(common.ok() && common->Id == frame.id && common->Type == frame.type,
                  "Read's id and type differ from the body's", fuzz::Show(frame.body));
    }
  }  // closes the reading end, so a writer still sending stops
  writer.join();
  return 0;
}
