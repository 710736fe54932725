/*
 * Runs an engine inside this process and answers questions about the swarm it serves. Names and
 * IDs are copied out before the state moves into the engine, and Capture records requests only
 * around its callback.
 */
#include "bench/served.h"

#include "bench/agent_link.h"
#include "bench/raw_http.h"

namespace bench {

Served::Served(const std::string& file) {
  fake_engine::State state;
  if (auto err = fake_engine::LoadStateFile(file, &state)) Die(err->Error());
  for (const auto& s : state.services) {
    names_.push_back(s.name);
    ids_.push_back(s.id);
  }
  engine_ = std::make_unique<fake_engine::Engine>(std::move(state));
  engine_->KeepRequests(false);
  if (auto err = engine_->Start(kSocket)) Die(err->Error());
}

Served::~Served() { engine_->Stop(); }

std::string Served::IdOf(const std::string& name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return ids_[i];
  }
  Die("no service " + name + " in the served swarm");
}

// Rounds the middle index down to a multiple of 11 and adds 2: with 100 services, 50 becomes 44,
// then 46. One or two services give index 0, and at throws on an empty list.
std::string Served::MiddleService() const {
  size_t i = names_.size() / 2;
  i -= i % 11;
  return names_.at(i + 2 < names_.size() ? i + 2 : 0);
}

std::vector<std::string> Served::Capture(const std::function<void()>& f) {
  engine_->KeepRequests(true);
  size_t before = engine_->Requests().size();
  f();
  engine_->KeepRequests(false);
  std::vector<std::string> targets;
  auto all = engine_->Requests();
  for (size_t i = before; i < all.size(); ++i) targets.push_back(all[i].target);
  return targets;
}

std::string Fetch(const std::string& target) {
  RawHttp http(kSocket);
  if (!http.Get(target) || http.Status() != 200) Die("fetch " + target + ": " + http.Error());
  // Body is a view into http, which is destroyed on return, hence the copy.
  return std::string(http.Body());
}

}  // namespace bench
