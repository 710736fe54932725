// Package container: the request handler, the plugin process's side of the
// agent link.
//
// The agent starts the plugin as PROGRAM SOCKET [BOOL]. NewHandler reads that
// command line, Execute connects to SOCKET (retrying for up to 3 seconds),
// looks the plugin up by name in the registry, makes SIGINT and SIGTERM
// harmless, and then serves the agent's framed requests until a Terminate
// Request arrives or something fails.
//
// The Handler is also the plugin's Logger: every line logged through it goes to
// the agent as one Log Request. A Log Request that cannot be written ends the
// process at once with status 2 (there is nowhere left to report to).
//
// Typical program entry:
//
//   errs::Result<std::shared_ptr<Handler>> handler = container::NewHandler("DockerSwarm");
//   if (!handler.ok()) ... errs::Wrap(handler.error(), "failed to create new handler");
//   plugin.Logger = *handler;
//   if (auto err = (*handler)->Execute()) ... errs::Wrap(err, "failed to execute plugin handler");
//   std::fflush(stdout);
//   _exit(0);
//
// Ending the process: each Export Request runs on a detached thread that
// nobody waits for (a new one, or one that finished an earlier export and
// waits for the next: handler_pool.h), and exports still running after a
// Terminate Request are abandoned. The program entry must therefore end the
// process with _exit (after fflush) rather than by returning from main or
// calling exit(): those run static destructors (the registry tables, the
// process logger) while export threads may still be using them.
//
// Signals, the rule that holds from the moment Execute has connected and
// found the plugin: no thread of the process can be ended by SIGINT or
// SIGTERM, whoever started it and when. Execute gives both signals a
// process-wide handler that does nothing (SA_RESTART), blocks them in the
// calling thread (the request loop; the export threads inherit its mask) and
// starts the signal thread, which takes and discards them. A thread started
// before that with the signals unblocked (a library's, the Engine client's)
// may still have one delivered: it runs the empty handler, and at most a wait
// of that thread returns early with EINTR, which the kit's own waits retry.
// The kit's writer thread blocks every signal. Before that moment (while
// connecting and looking the plugin up) both keep their default effect.
//
// SIGPIPE: Execute ignores it for the whole process before it connects. The
// agent closes its socket and the read end of the plugin's standard error
// together when it goes; a write to either must fail with EPIPE and end the
// process with status 2, not kill it by the signal. Programs that write
// before Execute (usage and version output) should ignore it themselves.
//
// Writes to the agent: every frame goes through one FrameWriter
// (comms/frame_writer.h), whole and in the order each thread sent it. The
// request loop never waits for the agent to read: its replies are queued,
// and its log lines (traces included) are dropped once FrameWriter::kDropAbove
// of them wait unread, with a Warning line saying how many once the agent
// reads again. Export threads wait for room instead. So a Terminate Request
// that has arrived is always read, however far behind the agent is.
//
// Ending after a Terminate Request: from it on, a write that fails is no
// failure any more (a log line included, it is dropped instead of ending the
// process with status 2); nothing sent after the request is served is
// written, and Execute returns once what was sent before is written, or
// once the agent has taken nothing for kTerminateWriteLimit, whatever is
// still unwritten. Only then can a frame be cut short, by the end of the
// process; exports still running are never answered.
//
// Thread-safety: NewHandler and Execute run on one thread (the program's main
// thread, which becomes the request loop). The fields are written only before
// the signal thread and any export thread exist and are read-only afterwards,
// but for the atomic flag that a Terminate Request sets.
// The log operations may be called from any thread once Execute has connected.
#ifndef SDK_PLUGIN_CONTAINER_HANDLER_H_
#define SDK_PLUGIN_CONTAINER_HANDLER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/errs/errs.h"
#include "sdk/log/logger.h"
#include "sdk/plugin/comms/connection.h"
#include "sdk/plugin/comms/frame_writer.h"
#include "sdk/plugin/container/handler_pool.h"
#include "sdk/plugin/types.h"

namespace sdk::container {

// The agent connect time limit that Execute gives getConnection.
inline constexpr std::chrono::nanoseconds kConnectLimit = std::chrono::seconds(3);

// The wait between two connect attempts: short beside the agent's own
// start-up, long enough that the attempts cost no noticeable CPU.
inline constexpr std::chrono::milliseconds kConnectPause{10};

// The longest socket path a Unix socket address holds (sun_path, which
// needs no terminating NUL when full).
inline constexpr size_t kMaxSocketPath = 108;

// How long, from a Terminate Request on, writes to the agent may wait for it
// to take a byte: an agent that goes on reading gets all that was sent before
// the request.
inline constexpr std::chrono::seconds kTerminateWriteLimit{3};

// A one-shot timer as getConnection uses it: started with a limit, looked at
// without waiting, stopped once.
class ConnectTimer {
 public:
  virtual ~ConnectTimer() = default;
  // True once the limit has passed.
  virtual bool Fired() = 0;
  // Waits before the next attempt: kConnectPause, or less when the limit
  // comes sooner.
  virtual void Pause() = 0;
  virtual void Stop() = 0;
};

// The outside world of getConnection, replaceable so that tests can make time
// pass and attempts fail without waiting.
struct Connector {
  // Starts a timer that fires after the limit.
  std::function<std::unique_ptr<ConnectTimer>(std::chrono::nanoseconds limit)> startTimer;
  // One connect attempt of a Unix stream socket to path, limited to limit.
  std::function<errs::Error(const std::string& path, std::chrono::nanoseconds limit,
                            std::unique_ptr<comms::Connection>* conn)>
      dial;
};

// The real timer (steady clock) and the real Unix socket connect.
Connector SystemConnector();

// Connects to the Unix socket at path, attempting until an attempt succeeds
// or the timer has fired (the timer is looked at only between attempts, which
// it spaces out by up to kConnectPause). On timeout: "timeout occurred after
// %.2f seconds while trying to create a connection" around "timeout
// occurred". A path too long for a Unix socket address fails at once, naming
// the reason: waiting would not help.
errs::Result<std::unique_ptr<comms::Connection>> getConnection(
    const std::string& path, std::chrono::nanoseconds limit,
    const Connector& connector = SystemConnector());

// Encodes an Export's value as the JSON text of the Export Response's "value";
// no text for an empty value. A text that carries its JSON string form is
// written as that form, not escaped again; the second overload moves the form
// out of the value. Non-finite doubles have no JSON form and give an error.
errs::Error encodeValue(const plugin::Value& value, std::optional<std::string>* json);
errs::Error encodeValue(plugin::Value&& value, std::optional<std::string>* json);

// Gives the memory that ended exports freed back to the system; the handler
// calls it when its last idle export thread has ended.
void releaseFreedMemory();

// Sets the allocator up so that memory freed after exports goes back to the
// system: at most kAllocatorArenas arenas for the whole process, and blocks
// of kOwnMappingFrom bytes and more in mappings of their own, unmapped when
// freed. Execute calls it before the first export.
inline constexpr int kAllocatorArenas = 4;
inline constexpr int kOwnMappingFrom = 1 << 20;
void tuneAllocator();

class Handler : public log::Logger, public std::enable_shared_from_this<Handler> {
 public:
  // Use NewHandler.
  Handler(std::string name, std::string socket, bool registerStart)
      : name_(std::move(name)), socket_(std::move(socket)), registerStart_(registerStart) {}

  // Connects, finds the plugin and serves requests. Returns no error only after
  // a Terminate Request, with writes to the agent stopped; otherwise the chain
  // of the failure.
  errs::Error Execute();

  // Logger: formats the line and sends it as a Log Request (id 0, type 1). A
  // line logged before Execute has connected, or any frame whose write to the
  // agent fails, ends the process with status 2 after "failed to log message
  // ..." on standard error, from the thread that wrote; after a Terminate
  // Request such a line is dropped. On the request loop's thread a line is
  // also dropped while the agent leaves too many unread (see above).
  void Logf(log::Level level, std::string_view format, text::Args args) override;

  const std::string& name() const { return name_; }
  const std::string& socket() const { return socket_; }
  bool registerStart() const { return registerStart_; }

 private:
  // Serves one request; the flag is true after a Terminate Request.
  errs::Result<bool> handle();
  void start();
  void stop();
  // The bodies of the requests. register and export are C++ keywords, hence
  // the trailing underscore.
  errs::Error register_(const std::string& body);
  errs::Error validate(const std::string& body);
  errs::Error configure(const std::string& body);
  errs::Error export_(const std::string& body);
  errs::Error exportRequest(const comms::ExportRequest& req);
  // Runs the export of the frame on a thread of its own; the frame's id
  // answers it when no thread can be started.
  void startExport(comms::Frame frame);
  errs::Error checkVersion(const std::string& agentVersion, const std::string& pluginVersion) const;
  uint32_t getInterfaces() const;
  void sendLog(uint32_t id, uint32_t type, uint32_t severity, const std::string& message);
  // Queues a reply of the request loop.
  template <typename Record>
  errs::Error reply(const Record& record);
  // Closes the writer and gives it a short while to write what is queued,
  // then returns err: the end of Execute after a failure.
  errs::Error endWrites(errs::Error err);

  std::string name_;
  plugin::Accessor* accessor_ = nullptr;
  plugin::Exporter* exporter_ = nullptr;  // accessor_ as an Exporter, when it is one
  std::string socket_;
  bool registerStart_ = false;
  std::unique_ptr<comms::Connection> connection_;
  // Every frame to the agent, and every frame from it; set with connection_.
  std::unique_ptr<comms::FrameWriter> writer_;
  std::unique_ptr<comms::FrameReader> reader_;
  // The Trace frames that the loop sends around each request of a type
  // (indexed by its code, unknown ones too) and the one after each export's
  // answer, encoded once before serving: their texts never change, and
  // formatting them again was a good part of a small export's cost.
  struct Traces {
    std::string executing, executed;
  };
  std::array<Traces, comms::kPeriodResponseType + 1> traces_;
  std::string completed_;
  // Sends a Trace frame of the request loop's.
  void sendTrace(const std::string& frame);
  // The request loop's thread, whose log lines never wait.
  std::thread::id loop_;
  // Set by the request loop when a Terminate Request has come; read by
  // every thread that logs.
  std::atomic<bool> terminating_{false};
  // Export threads, reused while exports keep coming (see handler_pool.h).
  std::shared_ptr<ExportPool> exports_ =
      ExportPool::Create(ExportPool::kIdleLimit, releaseFreedMemory);
};

// Creates the handler from the process's command line as it was received,
// read from /proc/self/cmdline: the program entry's argv is not threaded down
// to the kit, and the command-line flag handling that runs before must not
// change what the handler sees.
errs::Result<std::shared_ptr<Handler>> NewHandler(const std::string& name);

// The same from a given command line; args[0] is the program path.
errs::Result<std::shared_ptr<Handler>> NewHandler(const std::string& name,
                                                  const std::vector<std::string>& args);

// Ignores SIGPIPE in the whole process, so that writes to a closed pipe or
// socket fail with EPIPE.
errs::Error ignoreSIGPIPE();

// Gives SIGINT and SIGTERM the process-wide handler that does nothing, blocks
// them in the calling thread (and so in every thread it starts later) and
// starts the thread that takes and discards them.
errs::Error startSignalTask();

// Takes SIGINT and SIGTERM deliveries and discards them; never returns. The
// signals must already be blocked in the calling thread.
[[noreturn]] void ignoreSIGINTandSIGTERM();

}  // namespace sdk::container

#endif  // SDK_PLUGIN_CONTAINER_HANDLER_H_
