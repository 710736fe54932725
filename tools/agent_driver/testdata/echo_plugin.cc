// A tiny plugin for the agent driver's tests, built from the kit's comms alone.
//
//   echo_plugin SOCKET [ARG...]
// Connects to SOCKET (retrying for ECHO_CONNECT_MS, default 3000 ms) and serves:
//   Register Request: name "Echo", metrics echo/hang, interfaces 1; a version
//     other than the kit's is refused and ends the process with status 2;
//   Start Request: one Info log line naming the arguments and $ECHO_NOTE;
//   Export Request: "echo" answers the text "timeout=T params=P1,P2,...",
//     "hang" is never answered, "odd" is answered by frames no plugin should
//     send (type header 2, a body holding a newline, a negative length), any
//     "cut N" writes the first N bytes of a frame with a 10-byte body and
//     exits 0, any other key gets an error;
//   Terminate Request: writes "echo: terminated" to stderr and exits 0.
// Anything else, or a failed read, ends it with status 2 and the reason on
// stderr.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sdk/plugin/comms/connection.h"
#include "sdk/plugin/comms/protocol.h"
#include "sdk/text/json.h"

namespace comms = sdk::comms;

namespace {

int Connect(const char* path) {
  const char* limitText = std::getenv("ECHO_CONNECT_MS");
  auto limit = std::chrono::milliseconds(limitText ? std::atoi(limitText) : 3000);
  auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  do {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

std::string Frame(uint32_t type, std::string_view body) {
  std::string f;
  for (uint32_t v : {type, static_cast<uint32_t>(body.size())}) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(v >> (8 * i)));
  }
  return f.append(body);
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "echo: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("no socket");
  int fd = Connect(argv[1]);
  if (fd < 0) return Fail(std::string("cannot connect to ") + argv[1]);
  comms::Connection conn(fd);
  for (;;) {
    sdk::errs::Result<comms::Frame> read = comms::Read(conn);
    if (!read.ok()) return Fail(read.error()->Error());
    const comms::Frame& frame = *read;
    switch (frame.type) {
      case comms::kRegisterRequestType: {
        auto decoded = comms::Unmarshal<comms::RegisterRequest>(frame.body);
        if (!decoded.ok()) return Fail(decoded.error()->Error());
        const comms::RegisterRequest& req = *decoded;
        comms::RegisterResponse resp;
        resp.Id = req.Id;
        resp.Type = comms::kRegisterResponseType;
        bool ok = req.ProtocolVersion == comms::kProtocolVersion;
        if (ok) {
          resp.Name = "Echo";
          resp.Metrics = {"echo", "Echoes its parameters.", "hang", "Never answers."};
          resp.Interfaces = 1;
        } else {
          resp.Error = "Version " + req.ProtocolVersion + " refused.";
        }
        if (auto err = comms::Write(conn, resp)) return Fail(err->Error());
        if (!ok) return Fail(resp.Error);
        break;
      }
      case comms::kStartRequestType: {
        comms::LogRequest log;
        log.Type = comms::kLogRequestType;
        log.Message = "started with " + std::to_string(argc - 2) + " more argument(s):";
        for (int i = 2; i < argc; ++i) log.Message += std::string(" [") + argv[i] + "]";
        const char* note = std::getenv("ECHO_NOTE");
        log.Message += std::string(" note=") + (note ? note : "(unset)");
        if (auto err = comms::Write(conn, log)) return Fail(err->Error());
        break;
      }
      case comms::kTerminateRequestType:
        std::fputs("echo: terminated\n", stderr);
        return 0;
      case comms::kExportRequestType: {
        auto decoded = comms::Unmarshal<comms::ExportRequest>(frame.body);
        if (!decoded.ok()) return Fail(decoded.error()->Error());
        const comms::ExportRequest& req = *decoded;
        if (req.Key == "hang") break;
        if (req.Key == "odd") {
          std::string bytes = Frame(2, "a\nb") + Frame(1, "x\ny") + Frame(1, "") +
                              std::string("\x01\0\0\0\xff\xff\xff\xff", 8);
          if (auto err = conn.WriteAll(bytes)) return Fail(err->Error());
          break;
        }
        if (req.Key == "cut" && req.Params.size() == 1) {
          std::string bytes = Frame(1, "0123456789").substr(0, std::stoul(req.Params[0]));
          if (auto err = conn.WriteAll(bytes)) return Fail(err->Error());
          return 0;
        }
        comms::ExportResponse resp;
        resp.Id = req.Id;
        resp.Type = comms::kExportResponseType;
        if (req.Key == "echo") {
          std::string value = "timeout=" + std::to_string(req.Timeout) + " params=";
          for (size_t i = 0; i < req.Params.size(); ++i) {
            value += (i > 0 ? "," : "") + req.Params[i];
          }
          resp.Value.emplace();
          sdk::text::AppendJsonString(*resp.Value, value);
        } else {
          resp.Error = "Unknown metric \"" + req.Key + "\".";
        }
        if (auto err = comms::Write(conn, resp)) return Fail(err->Error());
        break;
      }
      default:
        return Fail("unknown request " + std::to_string(frame.type));
    }
  }
}
