/*
 * Runs one plugin process through a script and prints what it sends. Run prepares the socket,
 * starts the plugin and executes the commands on the calling thread, while LinkLoop accepts the
 * connection and reads frames on a second one. The two meet in the fields guarded by mu_:
 * HandleFrame updates counters, logs and pending requests and signals cv_, and the waiting
 * commands sleep on it. A byte written to the stop pipe ends the wait for a connection. Finish
 * joins the reader before PrintEnd, so the closing report sees all that arrived.
 */
#include "tools/agent_driver/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "sdk/text/errno_text.h"
#include "sdk/text/format.h"
#include "tools/agent_driver/driver.h"
#include "tools/agent_driver/report.h"

namespace agent_driver {
namespace {

namespace comms = sdk::comms;
namespace text = sdk::text;

// After the plugin has gone, how long its pipes and socket may take to drain.
constexpr auto kDrainGrace = std::chrono::milliseconds(1000);

// The record that body holds, or none: the driver shows what it can of any frame.
template <typename R>
std::optional<R> decodedAs(std::string_view body) {
  sdk::errs::Result<R> r = comms::Unmarshal<R>(body);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

// The export timeout from the options is only the starting value; a timeout command in the script
// replaces it.
Session::Session(const Options& o) : opt_(o), timeout_(std::chrono::milliseconds(o.timeoutMs)) {
  st_.exportTimeout = o.exportTimeout;
}

Session::~Session() {
  // Still joinable only when Finish has not run. The shutdown ends a blocked read and the byte
  // ends a wait for a connection, so the join cannot hang on either.
  if (link_.joinable()) {
    ShutdownLink(SHUT_RDWR);
    ssize_t ignored = write(stopWr_, "x", 1);
    (void)ignored;
    link_.join();
  }
  // After the join, because LinkLoop uses the connection through a plain pointer.
  conn_.reset();
  for (int* fd : {&listenFd_, &stopRd_, &stopWr_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  // dir_ is set only for a socket directory made in Prepare, so a path given by --socket-path is
  // left alone. The socket goes first, as rmdir removes only empty directories.
  if (!dir_.empty()) {
    unlink(socketPath_.c_str());
    rmdir(dir_.c_str());
  }
}

// Both threads print; the lock keeps each line whole, and the flush lets a reader of a pipe see it
// at once.
void Session::Out(const std::string& line) {
  std::lock_guard<std::mutex> lk(outMu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Session::Note(const std::string& line) {
  // Returns through Out before taking outMu_, which is not recursive. With --print-values notes go
  // to stderr, so that stdout holds only value lines.
  if (!opt_.printValues) return Out("# " + line);
  std::lock_guard<std::mutex> lk(outMu_);
  std::fprintf(stderr, "agent-driver: %s\n", line.c_str());
  std::fflush(stderr);
}

errs::Error Session::Prepare() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return errs::Errorf("pipe: %s", text::ErrnoText(errno));
  stopRd_ = p[0];
  stopWr_ = p[1];
  if (opt_.socketPath) {
    socketPath_ = *opt_.socketPath;
    // With this state a command that needs the connection fails at once with the reason, instead
    // of waiting for the timeout.
    linkState_ = LinkState::kNone;
    noLinkReason_ = "no socket is created for --socket-path";
    return nullptr;
  }
  ORV_RETURN_IF_ERROR(MakeSocketDir(&dir_, &socketPath_));
  // Listening before the plugin starts means that it can connect right away. With a delay LinkLoop
  // creates the socket later.
  if (opt_.socketDelayMs == 0) return Listen(socketPath_, &listenFd_);
  return nullptr;
}

void Session::LinkLoop() {
  // The reason is stored before waiters are woken, as AwaitConnection puts it into its error.
  auto giveUp = [&](const std::string& why) {
    std::lock_guard<std::mutex> lk(mu_);
    linkState_ = LinkState::kNone;
    noLinkReason_ = why;
    cv_.notify_all();
  };
  if (listenFd_ < 0) {
    pollfd stop{stopRd_, POLLIN, 0};
    // 0 means that the delay ran out without a stop byte, which is the way on; any other result
    // ends the thread.
    if (poll(&stop, 1, static_cast<int>(opt_.socketDelayMs)) != 0) {
      return giveUp("stopped before the socket was created");
    }
    if (auto err = Listen(socketPath_, &listenFd_)) return giveUp(err->Error());
  }
  int fd = -1;
  if (auto err = AcceptPlugin(listenFd_, stopRd_, child_.pidfd(), &fd)) {
    return giveUp(err->Error());
  }
  comms::Connection* conn = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conn_ = std::make_unique<comms::Connection>(fd);
    // The plain pointer can be used without the lock: conn_ is set only here and reset only in the
    // destructor, after this thread has been joined.
    conn = conn_.get();
    linkState_ = LinkState::kConnected;
    cv_.notify_all();
  }
  RawFrame frame;
  LinkEnd end;
  while (ReadFrame(conn->fd(), &frame, &end)) HandleFrame(frame);
  // With --print-values an orderly end is not worth a note; without it each end is noted.
  if (!end.orderly || !opt_.printValues) Note(end.note);
  std::lock_guard<std::mutex> lk(mu_);
  linkState_ = LinkState::kClosed;
  cv_.notify_all();
}

void Session::HandleFrame(const RawFrame& frame) {
  const std::string& body = frame.body;
  // Only bodies under type header 1 are decoded. Any other frame, or one that does not decode, is
  // still printed when frames are shown and is counted as a response.
  const std::optional<comms::Common> head =
      frame.typeHeader == 1 ? decodedAs<comms::Common>(body) : std::nullopt;
  const comms::Common common = head.value_or(comms::Common{});
  bool decoded = head.has_value();
  bool isLog = decoded && common.Type == comms::kLogRequestType;
  const comms::LogRequest log =
      isLog ? decodedAs<comms::LogRequest>(body).value_or(comms::LogRequest{})
            : comms::LogRequest{};

  if (!opt_.printValues) {
    Out(FrameLine(frame.typeHeader, body));
  } else if (isLog) {
    // With --print-values log messages of other severities are not shown, yet they are stored
    // below, so waitlog can still find them.
    if (log.Severity >= 1 && log.Severity <= 3) {
      Note(text::Format("plugin log (%s): %s", SeverityName(log.Severity), log.Message));
    }
  } else if (decoded && common.Type == comms::kRegisterResponseType) {
    const std::optional<comms::RegisterResponse> r = decodedAs<comms::RegisterResponse>(body);
    if (r && !r->Error.empty()) Note("registration refused: " + r->Error);
  } else if (decoded && common.Type == comms::kExportResponseType) {
    std::optional<SentExport> sent;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = pending_.find(common.Id);
      // A script may use one id twice with the id command, so each id has a queue and the oldest
      // request is answered first. After "id 7", "export a", "id 7", "export b" the first response
      // with id 7 goes to a. A response with no request leaves sent empty.
      if (it != pending_.end()) {
        sent = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) pending_.erase(it);
      }
    }
    const std::optional<comms::ExportResponse> decodedResponse =
        decodedAs<comms::ExportResponse>(body);
    if (!decodedResponse) {
      Note("undecodable Export Response: " + body);
    } else {
      const comms::ExportResponse& r = *decodedResponse;
      if (r.Value && sent) {
        std::lock_guard<std::mutex> lk(mu_);
        gotValue_ = true;
      }
      Out(ValueLine(sent ? &*sent : nullptr, common.Id, r));
    }
  }

  // Counted only after the frame has been printed, so when a wait returns, the lines of the frames
  // it waited for are already out.
  std::lock_guard<std::mutex> lk(mu_);
  ++frames_;
  if (isLog) {
    logs_.push_back(log.Message);
  } else {
    ++responses_;
  }
  cv_.notify_all();
}

errs::Error Session::AwaitConnection(int* fd) {
  std::unique_lock<std::mutex> lk(mu_);
  // A link that has already closed passes too, so a wait can still be met by frames that came
  // before the end.
  if (!cv_.wait_for(lk, timeout_, [&] { return linkState_ != LinkState::kWaiting; })) {
    timedOut_ = true;
    return errs::Errorf("timeout: the plugin did not connect within %d ms", opt_.timeoutMs);
  }
  if (linkState_ == LinkState::kNone) return errs::Errorf("no connection: %s", noLinkReason_);
  *fd = conn_->fd();
  return nullptr;
}

errs::Error Session::Send(int fd, std::string_view bytes) {
  return SendWithin(fd, bytes, std::chrono::milliseconds(opt_.timeoutMs), &timedOut_);
}

template <typename Pred>
errs::Error Session::WaitFor(const Command& c, std::string_view what, Pred done) {
  // done is called with mu_ held and must not lock it again. It is tried before the link state is
  // looked at, so a closed connection is an error only when the wanted frames have not come.
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = Clock::now() + timeout_;
  while (!done()) {
    if (linkState_ == LinkState::kClosed || linkState_ == LinkState::kNone) {
      return errs::Errorf("%s: the connection closed before %s", c.source, what);
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && !done()) {
      timedOut_ = true;
      return errs::Errorf("timeout: %s: no %s within %d ms", c.source, what, opt_.timeoutMs);
    }
  }
  return nullptr;
}

// Waits count from what earlier waits have used up, not from the moment of the call. If 5
// responses have come, "wait 3" moves seen from 0 to 3, and a following "wait 2" returns at once.
// count and seen are members guarded by mu_, hence passed by reference and read under the lock.
errs::Error Session::WaitForCount(const Command& c, std::string_view what, const int64_t& count,
                                  int64_t& seen) {
  int64_t want = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    want = seen + c.number;
  }
  if (auto err = WaitFor(c, what, [&] { return count >= want; })) return err;
  std::lock_guard<std::mutex> lk(mu_);
  // Set to want and not to count, so frames beyond those asked for are left to the next wait. A
  // failed wait leaves seen as it was.
  seen = want;
  return nullptr;
}

void Session::KillPlugin(const std::string& why) {
  if (child_.exited()) return;
  Note("killing the plugin: " + why);
  child_.Kill();
}

void Session::ShutdownLink(int how) {
  std::lock_guard<std::mutex> lk(mu_);
  // Shuts the socket down but does not close it: the reader may still be using the descriptor,
  // which conn_ owns, and sees end of stream instead.
  if (conn_) shutdown(conn_->fd(), how);
}

errs::Error Session::Execute(const Command& c) {
  int fd = -1;
  // Commands such as sleep, signal and expectexit skip this, so they also work when the plugin
  // never connects.
  if (NeedsConnection(c.op)) {
    ORV_RETURN_IF_ERROR(AwaitConnection(&fd));
  }
  switch (c.op) {
    case Op::kRegister:
    case Op::kStart:
    case Op::kExport:
    case Op::kBurst:
    case Op::kValidate:
    case Op::kConfigure:
    case Op::kTerminate:
    case Op::kRaw:
    case Op::kJson: {
      std::vector<SentExport> sent;
      std::string bytes = EncodeCommand(c, st_, &sent);
      {
        // Registered before sending, so that a quick answer finds its request.
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& s : sent) pending_[s.id].push_back(std::move(s));
      }
      return Send(fd, bytes);
    }
    case Op::kCloseMid:
      ORV_RETURN_IF_ERROR(Send(fd, EncodeCommand(c, st_)));
      ShutdownLink(SHUT_RDWR);
      return nullptr;
    case Op::kClose:
      ShutdownLink(SHUT_RDWR);
      return nullptr;
    case Op::kId:
    case Op::kTimeout:
      // Called for its effect on st_ alone; these commands give no bytes.
      EncodeCommand(c, st_);
      return nullptr;
    case Op::kWait:
      return WaitForCount(c, text::Format("%d response(s)", c.number), responses_,
                          responsesSeen_);
    case Op::kWaitFrames:
      return WaitForCount(c, text::Format("%d frame(s)", c.number), frames_, framesSeen_);
    case Op::kWaitLog: {
      const std::string& needle = *c.text;
      // logsSeen_ moves past each message looked at, the matching one included, so one message
      // meets only one waitlog. With logs a, b, c, "waitlog b" leaves it at 2, and a later
      // "waitlog a" needs a new message. Runs under mu_, inside WaitFor.
      auto found = [&] {
        for (; logsSeen_ < logs_.size(); ++logsSeen_) {
          if (logs_[logsSeen_].find(needle) != std::string::npos) {
            ++logsSeen_;
            return true;
          }
        }
        return false;
      };
      return WaitFor(c, text::Format("log line containing %q", needle), found);
    }
    case Op::kWaitFile: {
      // Lets a test hold the session until something outside it has happened;
      // frames keep arriving and being printed meanwhile.
      const auto deadline = Clock::now() + timeout_;
      while (access(c.text->c_str(), F_OK) != 0) {
        if (Clock::now() >= deadline) {
          timedOut_ = true;
          return errs::Errorf("timeout: %s: no file %s within %d ms", c.source, *c.text,
                              opt_.timeoutMs);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return nullptr;
    }
    case Op::kSleep:
      // Only the script pauses; the reader thread goes on printing and counting frames.
      std::this_thread::sleep_for(std::chrono::milliseconds(c.number));
      return nullptr;
    case Op::kSignal:
      if (child_.exited()) return errs::Errorf("%s: the plugin has already exited", c.source);
      if (int e = child_.Signal(static_cast<int>(c.number))) {
        return errs::Errorf("%s: %s", c.source, text::ErrnoText(e));
      }
      return nullptr;
    case Op::kExpectExit:
      if (!child_.AwaitExit(Clock::now() + timeout_)) {
        timedOut_ = true;
        return errs::Errorf("timeout: the plugin did not exit within %d ms", opt_.timeoutMs);
      }
      return nullptr;
  }
  return nullptr;
}

void Session::Finish() {
  // A plugin that is still running gets the chance to exit by itself. Only the sending side is
  // shut, so frames it sends while stopping are still read.
  if (!child_.exited()) {
    // As an agent that goes away: the plugin reads end of stream.
    ShutdownLink(SHUT_WR);
    if (!child_.AwaitExit(Clock::now() + timeout_)) {
      failed_ = true;
      KillPlugin(text::Format("it did not exit within %d ms after the script", opt_.timeoutMs));
    }
  }
  // One deadline for both waits below, so socket and output together take at most the grace time.
  const auto drained = Clock::now() + kDrainGrace;
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_until(lk, drained, [&] { return linkState_ != LinkState::kConnected; });
  }
  child_.AwaitOutputClosed(drained);
  // Whatever still holds the plugin's ends open (a child of the plugin) must
  // not keep the driver waiting.
  ShutdownLink(SHUT_RDWR);
  // Ends LinkLoop if it is still waiting for the delay or for a connection, where no socket exists
  // to shut down.
  ssize_t ignored = write(stopWr_, "x", 1);
  (void)ignored;
  if (link_.joinable()) link_.join();
  child_.StopCapture();
  PrintEnd();
}

void Session::PrintEnd() {
  const std::string status = child_.StatusText();
  if (!opt_.printValues) {
    Out("# " + status);
    Out("# stdout " + JsonString(child_.Stdout()));
    Out("# stderr " + JsonString(child_.Stderr()));
    return;
  }
  // Read without mu_, since Finish has joined the reader thread. What is left here are the exports
  // that got no response.
  for (const auto& [id, list] : pending_) {
    for (const auto& s : list) Out(RequestText(s) + " error: no response");
  }
  // With --print-values a clean exit prints nothing; otherwise the status and the plugin's stderr,
  // without its last newlines, help to explain missing values.
  if (!child_.ExitedCleanly()) {
    Note("plugin " + status);
    const std::string stderrText = child_.Stderr();
    std::string_view err = stderrText;
    while (!err.empty() && err.back() == '\n') err.remove_suffix(1);
    if (!err.empty()) Note("plugin stderr: " + std::string(err));
  }
}

int Session::Run() {
  if (auto err = Prepare()) {
    Note(err->Error());
    return kExitRunFailed;
  }
  std::vector<std::string> args;
  if (opt_.socketArg) {
    args.push_back(socketPath_);
    if (opt_.startBool) args.push_back(*opt_.startBool);
  }
  args.insert(args.end(), opt_.extraArgs.begin(), opt_.extraArgs.end());
  // The plugin starts as the agent starts it: nothing blocked and the default
  // action for the signals it handles, whatever the driver itself inherited.
  agent_side::SpawnOptions spawn;
  spawn.env = opt_.env;
  spawn.defaultSignals = {SIGINT, SIGTERM, SIGPIPE};
  if (auto why = child_.Start(opt_.program, args, spawn); !why.empty()) {
    // A program that cannot be executed counts as exited.
    auto err = child_.started() ? errs::Errorf("%s", why)
                                : errs::Errorf("cannot start %s: %s", opt_.program, why);
    Note(err->Error());
    KillPlugin("it could not be watched");
    return kExitRunFailed;
  }
  // Started after the child, because LinkLoop uses its pidfd.
  if (!opt_.socketPath) link_ = std::thread(&Session::LinkLoop, this);
  for (const Command& c : opt_.script) {
    if (opt_.verbose) Note("> " + c.source);
    if (auto err = Execute(c)) {
      Note(err->Error());
      failed_ = true;
      // After a timeout the plugin is killed at once, so that Finish does not wait for the same
      // time again. After other errors it may still exit by itself.
      if (timedOut_) KillPlugin("a deadline passed");
      break;
    }
  }
  Finish();
  return failed_ ? kExitRunFailed : kExitOk;
}

}  // namespace agent_driver
