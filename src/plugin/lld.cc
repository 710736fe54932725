#include "src/plugin/lld.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "sdk/text/json.h"

namespace swarm::plugin {

std::string_view stackNameView(const client::Service& service) {
  // Made once: the labels' map compares std::string keys, and the label
  // does not fit a short string.
  static const std::string* const kLabel = new std::string(kStackLabel);
  const auto& labels = service.Spec.Labels;
  if (labels) {
    if (auto it = labels->find(*kLabel); it != labels->end()) return it->second;
  }
  return kStandalone;
}

std::string stackName(const client::Service& service) {
  return std::string(stackNameView(service));
}

void appendServiceKey(std::string& out, std::string_view stack, std::string_view name) {
  if (stack != kStandalone) out.append(stack).append(1, '_');
  out.append(name);
}

std::string serviceKey(const client::Service& service) {
  const std::string_view stack = stackNameView(service);
  std::string key;
  key.reserve(stack.size() + 1 + service.Spec.Name.size());
  appendServiceKey(key, stack, service.Spec.Name);
  return key;
}

namespace {

// A member's key with the comma before it, in both forms: ,"id": and ,\"id\":
// made when the program is compiled. Keys are this file's constants and the
// task states: a key with anything to escape, or too long, does not compile.
struct Key {
  static constexpr size_t kRoom = 32;
  // One byte more, so that a copy of kRoom bytes after the comma stays inside.
  char text[kRoom + 1] = {};
  char json[kRoom + 1] = {};
  size_t textSize = 0;
  size_t jsonSize = 0;

  constexpr Key() = default;
  // Literals only: made as the program is compiled.
  template <size_t N>
  consteval Key(const char (&key)[N])  // NOLINT(google-explicit-constructor): written as "id"
      : Key(std::string_view(key, N - 1)) {}
  // For constant tables.
  constexpr explicit Key(std::string_view key) {
    for (char c : key) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        throw "a key must need no escape";
      }
    }
    put(text, textSize, ",\"");
    put(text, textSize, key);
    put(text, textSize, "\":");
    put(json, jsonSize, ",\\\"");
    put(json, jsonSize, key);
    put(json, jsonSize, "\\\":");
  }

 private:
  static constexpr void put(char* out, size_t& size, std::string_view s) {
    for (char c : s) {
      if (size == kRoom) throw "key too long";
      out[size++] = c;
    }
  }
};

// The task states' keys, in the order of kTaskStates.
constexpr auto kTaskStateKeys = [] {
  std::array<Key, kTaskStates.size()> keys{};
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = Key(kTaskStates[i]);
  return keys;
}();

// The bytes that stand for themselves in a JSON string as the kit's escaper
// writes it: printable ASCII other than the quote, the backslash and <, >
// and &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}();

// A text written through a pointer into room made ahead, so that the few
// bytes of a key or a number go in without a call; the room is the string's
// own, handed over without a copy when the text is done.
class Buffer {
 public:
  // Capacity for a text of about that size, taken at once: growing past it
  // copies the text. The room is cleared (and so touched) a step at a time
  // as the text reaches it, so an estimate on the large side costs address
  // space, not memory.
  explicit Buffer(size_t expected) { buf_.reserve(expected); }

  // Room for n more bytes at the end; what is written there counts only once
  // taken with advance.
  [[gnu::always_inline]] char* room(size_t n) {
    if (n > buf_.size() - size_) extend(n);
    return buf_.data() + size_;
  }
  void advance(size_t n) { size_ += n; }

  void put(const char* p, size_t n) {
    std::memcpy(room(n), p, n);
    size_ += n;
  }
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  // Copies all kRoom bytes of a key's form, a copy of constant size, and
  // keeps the first n of them.
  [[gnu::always_inline]] void putKey(const char* form, size_t n) {
    std::memcpy(room(Key::kRoom), form, Key::kRoom);
    size_ += n;
  }
  char last() const { return buf_[size_ - 1]; }

  std::string take() && {
    buf_.resize(size_);
    return std::move(buf_);
  }

 private:
  // Within the capacity a step of kStep, else the capacity grows by half (a
  // text a little past what was expected does not take twice the room).
  [[gnu::noinline]] void extend(size_t n) {
    static constexpr size_t kStep = 64 * 1024;
    const size_t want = size_ + n;
    if (want > buf_.capacity()) buf_.reserve(std::max(buf_.capacity() + buf_.capacity() / 2, want));
    buf_.resize(std::min(buf_.capacity(), want + kStep));
  }

  std::string buf_;  // its size is the room; the text is its first size_ bytes
  size_t size_ = 0;
};

// Builds a JSON text and, beside it, the JSON string that carries the text in
// a frame, in one walk over the members: each value is escaped once for the
// text and once, as the frame's string nests it, for the other. The whole text
// is never escaped again.
class Encoder {
 public:
  // expected: about how long the text will be.
  Encoder(char open, size_t expected) : text_(expected), json_(expected + expected / 8) {
    text_.put(open);
    json_.put('"');
    json_.put(open);
  }

  // Both forms alike: punctuation, numbers, keywords; never a quote or a
  // backslash.
  void raw(std::string_view s) {
    text_.put(s.data(), s.size());
    json_.put(s.data(), s.size());
  }
  void raw(char c) {
    text_.put(c);
    json_.put(c);
  }

  // A comma unless the member is the first of its object.
  [[gnu::always_inline]] void key(const Key& k) {
    const size_t skip = text_.last() == '{' ? 1 : 0;
    text_.putKey(k.text + skip, k.textSize - skip);
    json_.putKey(k.json + skip, k.jsonSize - skip);
  }

  void string(std::string_view s) {
    // Most texts (IDs, names, states) need no escape in either form: they go
    // in between their quotes as they are, copied to the text as they are
    // checked. At the first byte that needs one, what was copied is dropped.
    const size_t n = s.size();
    char* t = text_.room(n + 2);
    size_t i = 0;
    while (i < n && kPlain[static_cast<unsigned char>(s[i])]) {
      t[1 + i] = s[i];
      ++i;
    }
    if (i == n) {
      t[0] = '"';
      t[n + 1] = '"';
      char* j = json_.room(n + 4);
      j[0] = '\\';
      j[1] = '"';
      // An empty view may have no data at all, which memcpy must not see.
      if (n > 0) std::memcpy(j + 2, t + 1, n);
      j[n + 2] = '\\';
      j[n + 3] = '"';
      text_.advance(n + 2);
      json_.advance(n + 4);
      return;
    }
    scratch_.clear();
    sdk::text::AppendJsonString(scratch_, s);
    text_.put(scratch_.data(), scratch_.size());
    scratch_.clear();
    sdk::text::AppendNestedJsonString(scratch_, s);
    json_.put(scratch_.data(), scratch_.size());
  }

  // Written into the text's room, then copied whole: a copy of constant size.
  template <std::integral N>
  [[gnu::always_inline]] void number(N n) {
    // Most counts are a single digit (the task states are mostly 0).
    if (static_cast<std::make_unsigned_t<N>>(n) < 10) {
      raw(static_cast<char>('0' + static_cast<int>(n)));
      return;
    }
    constexpr size_t kDigits = 24;  // -9223372036854775808 and 18446744073709551615 fit
    char* at = text_.room(kDigits);
    const size_t size = static_cast<size_t>(std::to_chars(at, at + kDigits, n).ptr - at);
    std::memcpy(json_.room(kDigits), at, kDigits);
    text_.advance(size);
    json_.advance(size);
  }

  void number(double d) {
    scratch_.clear();
    sdk::text::AppendJsonNumber(scratch_, d);
    raw(scratch_);
  }

  sdk::plugin::Value done(char close) && {
    raw(close);
    json_.put('"');
    return sdk::plugin::Value::Text(std::move(text_).take(), std::move(json_).take());
  }

 private:
  Buffer text_;
  Buffer json_;
  std::string scratch_;  // one escaped value at a time
};

// Each adds a member to an open object.
void appendMember(Encoder& out, const Key& key, std::string_view value) {
  out.key(key);
  out.string(value);
}

template <std::integral N>
void appendMember(Encoder& out, const Key& key, N value) {
  out.key(key);
  out.number(value);
}

// Signed or unsigned, each as its own type writes it.
template <std::integral N>
void appendMember(Encoder& out, const Key& key, std::optional<N> value) {
  out.key(key);
  if (value) {
    out.number(*value);
  } else {
    out.raw("null");
  }
}

// Units of 10^-9 as a JSON number: 4000000000 as 4, 250000000 as 0.25.
void appendNanos(Encoder& out, const Key& key, int64_t nanos) {
  out.key(key);
  out.number(static_cast<double>(nanos) / 1e9);
}

void appendBool(Encoder& out, const Key& key, bool value) {
  out.key(key);
  out.raw(value ? "true" : "false");
}

// [ each item as one object ].
// perItem: about how long one item's object is, so that the room for the
// whole text is made once: a constant, or a function of the item.
template <typename T, typename PerItem, typename Members>
sdk::plugin::Value encodeArray(const std::vector<T>& items, PerItem perItem, Members members) {
  size_t expected = 16;
  if constexpr (std::is_invocable_v<PerItem, const T&>) {
    for (const T& item : items) expected += perItem(item);
  } else {
    expected += items.size() * perItem;
  }
  Encoder out('[', expected);
  bool first = true;
  for (const T& item : items) {
    if (!first) out.raw(',');
    first = false;
    out.raw('{');
    members(out, item);
    out.raw('}');
  }
  return std::move(out).done(']');
}

}  // namespace

namespace {

void appendService(Encoder& out, const LLDService& s) {
  appendMember(out, "{#SERVICE.ID}", s.ID);
  appendMember(out, "{#SERVICE.NAME}", s.Name);
  appendMember(out, "{#STACK.NAME}", s.StackName);
  appendMember(out, "{#SERVICE.KEY}", s.ServiceKey);
}

}  // namespace

sdk::plugin::Value encodeLLD(const std::vector<LLDService>& services) {
  const auto perItem = [](const LLDService& s) {
    // The keys and quotes, 82 bytes, and the texts, which seldom need an escape.
    return 88 + s.ID.size() + s.Name.size() + s.StackName.size() + s.ServiceKey.size();
  };
  return encodeArray(services, perItem, appendService);
}

struct LLDServicesWriter::State {
  explicit State(size_t expected) : out('[', expected) {}
  Encoder out;
  bool first = true;
};

LLDServicesWriter::LLDServicesWriter(size_t expected) : state_(std::make_unique<State>(expected)) {}

LLDServicesWriter::~LLDServicesWriter() = default;

void LLDServicesWriter::add(const LLDService& service) {
  if (!state_->first) state_->out.raw(',');
  state_->first = false;
  state_->out.raw('{');
  appendService(state_->out, service);
  state_->out.raw('}');
}

sdk::plugin::Value LLDServicesWriter::done() && { return std::move(state_->out).done(']'); }

sdk::plugin::Value encodeLLD(const std::vector<LLDStack>& stacks) {
  return encodeArray(stacks, 32, [](Encoder& out, const LLDStack& s) {
    appendMember(out, "{#STACK.NAME}", s.StackName);
  });
}

sdk::plugin::Value encodeLLD(const std::vector<LLDNode>& nodes) {
  return encodeArray(nodes, 110, [](Encoder& out, const LLDNode& n) {
    appendMember(out, "{#NODE.ID}", n.ID);
    appendMember(out, "{#NODE.HOSTNAME}", n.Hostname);
    appendMember(out, "{#NODE.ROLE}", n.Role);
  });
}

sdk::plugin::Value encodeServicesStats(const std::vector<ServiceStats>& services) {
  const auto perItem = [](const ServiceStats& s) {
    // The keys, quotes and punctuation, about 450 bytes, the numbers, mostly
    // short, and the texts.
    return 580 + s.id.size() + s.name.size() + s.stack.size() + s.key.size() + s.mode.size() +
           s.updateState.size() + s.lastError.size() + s.image.size() + s.updateMessage.size();
  };
  return encodeArray(services, perItem, [](Encoder& out, const ServiceStats& s) {
    appendMember(out, "id", s.id);
    appendMember(out, "name", s.name);
    appendMember(out, "stack", s.stack);
    appendMember(out, "key", s.key);
    appendMember(out, "mode", s.mode);
    appendMember(out, "replicas_desired", s.replicasDesired);
    appendMember(out, "replicas_running", s.replicasRunning);
    appendMember(out, "restarts", s.restarts);
    appendMember(out, "tasks", s.tasks);
    appendMember(out, "last_restart", s.lastRestart);
    appendMember(out, "update_state", s.updateState);
    appendMember(out, "last_error", s.lastError);
    appendMember(out, "last_error_at", s.lastErrorAt);
    appendMember(out, "image", s.image);
    appendMember(out, "desired_tasks", s.desiredTasks);
    appendMember(out, "running_tasks", s.runningTasks);
    appendMember(out, "completed_tasks", s.completedTasks);
    out.key("task_states");
    out.raw('{');
    for (size_t i = 0; i < kTaskStates.size(); ++i) {
      appendMember(out, kTaskStateKeys[i], s.taskStates[i]);
    }
    out.raw('}');
    appendMember(out, "pending_since", s.pendingSince);
    appendMember(out, "update_started", s.updateStarted);
    appendMember(out, "update_completed", s.updateCompleted);
    appendMember(out, "update_message", s.updateMessage);
    appendMember(out, "completions_wanted", s.completionsWanted);
  });
}

sdk::plugin::Value encodeNodesStatus(const std::vector<NodeState>& nodes) {
  return encodeArray(nodes, 300, [](Encoder& out, const NodeState& n) {
    appendMember(out, "id", n.id);
    appendMember(out, "hostname", n.hostname);
    appendMember(out, "role", n.role);
    appendMember(out, "availability", n.availability);
    appendMember(out, "state", n.state);
    appendMember(out, "message", n.message);
    appendMember(out, "addr", n.addr);
    appendMember(out, "engine_version", n.engineVersion);
    appendMember(out, "manager_reachability", n.managerReachability);
    appendBool(out, "leader", n.leader);
  });
}

sdk::plugin::Value encodeManagersHealth(const ManagersHealth& h) {
  Encoder out('{', 512);
  appendMember(out, "managers", h.managers);
  appendMember(out, "managers_reachable", h.managersReachable);
  appendMember(out, "quorum", h.quorum);
  appendMember(out, "failures_tolerated", h.failuresTolerated);
  appendMember(out, "leader", h.leader);
  appendBool(out, "local_is_leader", h.localIsLeader);
  appendMember(out, "nodes", h.nodes);
  appendMember(out, "nodes_ready", h.nodesReady);
  appendMember(out, "nodes_down", h.nodesDown);
  return std::move(out).done('}');
}

sdk::plugin::Value encodeNodesResources(const std::vector<NodeResources>& nodes) {
  return encodeArray(nodes, 220, [](Encoder& out, const NodeResources& n) {
    appendMember(out, "id", n.id);
    appendMember(out, "hostname", n.hostname);
    appendNanos(out, "cpus", n.nanoCPUs);
    appendMember(out, "memory_bytes", n.memoryBytes);
    appendMember(out, "tasks", n.tasks);
    appendMember(out, "tasks_running", n.tasksRunning);
    appendNanos(out, "cpus_reserved", n.nanoCPUsReserved);
    appendMember(out, "memory_reserved", n.memoryReserved);
  });
}

sdk::plugin::Value encodeLocalNode(const LocalNode& n) {
  Encoder out('{', 512);
  appendMember(out, "node_id", n.nodeID);
  appendMember(out, "node_addr", n.nodeAddr);
  appendMember(out, "state", n.state);
  appendBool(out, "control_available", n.controlAvailable);
  appendMember(out, "error", n.error);
  appendMember(out, "remote_managers", n.remoteManagers);
  appendMember(out, "managers", n.managers);
  appendMember(out, "nodes", n.nodes);
  appendMember(out, "cluster_id", n.clusterID);
  appendMember(out, "engine_version", n.engineVersion);
  return std::move(out).done('}');
}

sdk::plugin::Value encodeNetworksUsage(const std::vector<NetworkUsage>& networks) {
  return encodeArray(networks, 320, [](Encoder& out, const NetworkUsage& u) {
    const client::Network& n = *u.network;
    appendMember(out, "id", n.ID);
    appendMember(out, "name", n.Name);
    appendMember(out, "driver", n.Driver);
    appendBool(out, "ingress", n.Ingress);
    out.key("subnets");
    out.raw('[');
    for (size_t i = 0; i < n.IPAM.size(); ++i) {
      if (i > 0) out.raw(',');
      out.string(n.IPAM[i].Subnet);
    }
    out.raw(']');
    appendMember(out, "capacity", u.capacity);
    appendMember(out, "used", u.used);
    appendMember(out, "used_tasks", u.usedTasks);
    appendMember(out, "used_services", u.usedServices);
    appendMember(out, "used_nodes", u.usedNodes);
    appendMember(out, "free", u.free);
    appendMember(out, "tasks_waiting", u.tasksWaiting);
  });
}

sdk::plugin::Value encodeStackHealth(const StackHealth& health) {
  // Divide first, then scale: 1 of 6 must read 16.666666666666664.
  const double percentage =
      static_cast<double>(health.healthy) / static_cast<double>(health.total) * 100;
  Encoder out('{', 512);
  out.key("health_percentage");
  out.number(percentage);
  appendMember(out, "healthy_services", health.healthy);
  appendMember(out, "total_services", health.total);
  appendMember(out, "unhealthy_services", health.total - health.healthy);
  return std::move(out).done('}');
}

}  // namespace swarm::plugin
