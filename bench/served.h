// A swarm state served by the fake engine at /var/run/docker.sock inside
// the benchmark's own process (which runs in a private mount namespace), and
// plain GETs of it.
#ifndef BENCH_SERVED_H_
#define BENCH_SERVED_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/fake_engine/fake_engine.h"

namespace bench {

constexpr char kSocket[] = "/var/run/docker.sock";

// One swarm state served at kSocket while it lives.
class Served {
 public:
  explicit Served(const std::string& file);
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  fake_engine::Engine& engine() { return *engine_; }
  size_t size() const { return names_.size(); }
  std::string IdOf(const std::string& name) const;
  // A service in the middle of the list that has running tasks: the services
  // are copies of the recorded ones in turn, and the third of those runs two.
  std::string MiddleService() const;

  // The targets the plugin asked the engine for while f ran.
  std::vector<std::string> Capture(const std::function<void()>& f);

 private:
  std::vector<std::string> names_, ids_;
  std::unique_ptr<fake_engine::Engine> engine_;
};

// The body of a GET of target at kSocket; ends the run unless it is a 200.
std::string Fetch(const std::string& target);

}  // namespace bench

#endif  // BENCH_SERVED_H_
