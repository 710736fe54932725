// One run of the agent driver: the interpreter that plays a script against
// a started plugin.
//
// Three threads take part. The interpreter (the caller of Run) executes the
// commands one after another; the link thread accepts the plugin's connection
// and reads its frames, printing each as it arrives and counting responses
// and log lines for the waits; the child's capture thread (tools/agent_side) collects
// the plugin's output. Every wait has the run's deadline; when it passes the
// plugin is killed.
//
// Thread-safety: mu_ guards the link state and the counters shared by the
// interpreter and the link thread; outMu_ keeps each printed line whole.
#ifndef TOOLS_AGENT_DRIVER_SESSION_H_
#define TOOLS_AGENT_DRIVER_SESSION_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/errs/errs.h"
#include "sdk/plugin/comms/connection.h"
#include "tools/agent_side/child.h"
#include "tools/agent_driver/link.h"
#include "tools/agent_driver/options.h"
#include "tools/agent_driver/script.h"

namespace agent_driver {

class Session {
 public:
  explicit Session(const Options& o);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the plugin, runs the script, ends the run and prints its end
  // lines; returns kExitOk or kExitRunFailed.
  int Run();
  // True once an Export Response for one of our requests carried a value.
  bool gotValue() const { return gotValue_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class LinkState { kWaiting, kConnected, kClosed, kNone };

  errs::Error Prepare();
  void LinkLoop();
  void HandleFrame(const RawFrame& frame);

  errs::Error Execute(const Command& c);
  errs::Error AwaitConnection(int* fd);
  errs::Error Send(int fd, std::string_view bytes);
  template <typename Pred>
  errs::Error WaitFor(const Command& c, std::string_view what, Pred done);
  // Waits until the number of frames (or responses) seen reaches seen + n.
  errs::Error WaitForCount(const Command& c, std::string_view what, const int64_t& count,
                           int64_t& seen);
  void KillPlugin(const std::string& why);
  Clock::duration timeout() const { return std::chrono::milliseconds(timeoutMs_); }
  void Finish();
  void PrintEnd();
  void ShutdownLink(int how);

  void Out(const std::string& line);
  void Note(const std::string& line);

  const Options opt_;
  int64_t timeoutMs_;  // every wait's deadline: -t, then each deadline command's
  RequestState st_;
  agent_side::Child child_;

  std::string dir_;
  std::string socketPath_;
  int listenFd_ = -1;
  int stopRd_ = -1, stopWr_ = -1;  // wakes the link thread
  bool timedOut_ = false;          // a wait's deadline passed
  bool failed_ = false;            // the run did not go as the script said
  std::thread link_;

  std::mutex outMu_;  // one whole line at a time on stdout and stderr

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  LinkState linkState_ = LinkState::kWaiting;
  std::string noLinkReason_;
  std::unique_ptr<sdk::comms::Connection> conn_;
  int64_t frames_ = 0, responses_ = 0;
  int64_t framesSeen_ = 0, responsesSeen_ = 0;  // what waits have taken
  std::vector<std::string> logs_;
  size_t logsSeen_ = 0;
  std::map<uint32_t, std::deque<SentExport>> pending_;
  bool gotValue_ = false;
};

}  // namespace agent_driver

#endif  // TOOLS_AGENT_DRIVER_SESSION_H_
