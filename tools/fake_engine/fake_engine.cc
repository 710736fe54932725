#include "tools/fake_engine/fake_engine.h"

#include <simdjson.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "sdk/text/json.h"

namespace fake_engine {
namespace {

using sdk::errs::Error;

constexpr std::string_view kEngine20Version =
    R"({"Platform":{"Name":""},"Version":"20.10.24","ApiVersion":"1.41","MinAPIVersion":"1.12",)"
    R"("GitCommit":"5d6db84","GoVersion":"go1.19.8","Os":"linux","Arch":"amd64"})";
constexpr std::string_view kEngine29Version =
    R"({"Platform":{"Name":""},"Version":"29.1.3","ApiVersion":"1.52","MinAPIVersion":"1.44",)"
    R"("GitCommit":"f52814d","GoVersion":"go1.25.5","Os":"linux","Arch":"amd64"})";

// Bodies above this size go out chunked unless a fault says otherwise, as the
// Engine's HTTP server does.
constexpr size_t kChunkAbove = 2048;

Error systemError(std::string_view what) {
  return sdk::errs::Platform(std::string(what) + ": " + std::strerror(errno));
}

// The Engine's error body; its encoder escapes as AppendJsonString does.
std::string messageBody(std::string_view message) {
  std::string out = "{\"message\":";
  sdk::text::AppendJsonString(out, message);
  out += "}\n";
  return out;
}

// Compares dotted version texts numerically by parts; false when malformed.
bool parseVersion(std::string_view v, std::vector<int>* parts) {
  parts->clear();
  while (true) {
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p == v.data()) return false;
    parts->push_back(n);
    v.remove_prefix(p - v.data());
    if (v.empty()) return true;
    if (v[0] != '.') return false;
    v.remove_prefix(1);
  }
}

int compareVersions(const std::vector<int>& a, const std::vector<int>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    int x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of one query parameter, decoded; nullopt when absent.
std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

using FilterMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Reads the Engine's filter JSON: {"name":["v",...]} or {"name":{"v":true}}.
bool parseFilters(const std::string& json, FilterMap* out, std::string* reason) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (auto code = parser.parse(json).get(obj); code != simdjson::SUCCESS) {
    *reason = simdjson::error_message(code);
    return false;
  }
  for (auto field : obj) {
    auto& values = out->emplace_back(std::string(field.key), std::vector<std::string>()).second;
    simdjson::dom::array arr;
    simdjson::dom::object set;
    if (field.value.get(arr) == simdjson::SUCCESS) {
      for (auto v : arr) {
        std::string_view s;
        if (v.get(s) != simdjson::SUCCESS) {
          *reason = "filter values must be strings";
          return false;
        }
        values.emplace_back(s);
      }
    } else if (field.value.get(set) == simdjson::SUCCESS) {
      for (auto kv : set) values.emplace_back(kv.key);
    } else {
      *reason = "filter values must be a list or a set";
      return false;
    }
  }
  return true;
}

std::string jsonText(simdjson::dom::element e) { return simdjson::to_string(e); }

std::string member(simdjson::dom::element obj, std::string_view key) {
  std::string_view s;
  if (obj[key].get(s) == simdjson::SUCCESS) return std::string(s);
  return "";
}

Error parseFaultObject(simdjson::dom::object obj, Fault* f) {
  for (auto field : obj) {
    std::string_view key = field.key;
    std::string_view s;
    int64_t n = 0;
    bool is_text = field.value.get(s) == simdjson::SUCCESS;
    bool is_int = field.value.get(n) == simdjson::SUCCESS;
    std::string value = is_text ? std::string(s) : (is_int ? std::to_string(n) : "");
    if (key == "body" && !is_text) {
      // A JSON value stands for its own compact text, as the Engine writes it.
      f->body = jsonText(field.value) + "\n";
      continue;
    }
    if (!is_text && !is_int) {
      return sdk::errs::Platform("fault member \"" + std::string(key) + "\": not a text or number");
    }
    if (auto err = ParseFault(std::string(key) + "=" + value, f)) return err;
  }
  return nullptr;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void appendChunk(std::string& out, std::string_view data) {
  char hex[20];
  auto [p, ec] = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
  out.append(hex, p);
  out += "\r\n";
  out += data;
  out += "\r\n";
}

// In the order of Fault::Action.
constexpr std::string_view kActionNames[] = {
    "answer", "hang", "close", "close-mid-body", "hang-mid-body", "endless-body", "short-length",
};
static_assert(std::size(kActionNames) == static_cast<size_t>(Fault::Action::kShortLength) + 1);

std::optional<Fault::Action> actionNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kActionNames); ++i) {
    if (kActionNames[i] == name) return static_cast<Fault::Action>(i);
  }
  return std::nullopt;
}

// A body with spaces put in: the bytes of [from, to) are appended in pieces.
// It is never made whole, since a padded one may be gigabytes.
class PaddedBody {
 public:
  PaddedBody(std::string_view body, uint64_t size)
      : body_(body),
        pad_(size > body.size() ? size - body.size() : 0),
        at_(!body.empty() && (body[0] == '[' || body[0] == '{') ? 1 : body.size()) {}

  uint64_t size() const { return body_.size() + pad_; }

  template <typename Sink>
  void Append(uint64_t from, uint64_t to, Sink&& sink) const {
    if (from < at_) {
      sink(body_.substr(from, std::min<uint64_t>(to, at_) - from));
      from = std::min<uint64_t>(to, at_);
    }
    while (from < to && from < at_ + pad_) {
      uint64_t n = std::min<uint64_t>({to, at_ + pad_}) - from;
      n = std::min<uint64_t>(n, spaces().size());
      sink(spaces().substr(0, n));
      from += n;
    }
    if (from < to) sink(body_.substr(from - pad_, to - from));
  }

  static std::string_view spaces() {
    static const std::string kSpaces(64 * 1024, ' ');
    return kSpaces;
  }

 private:
  std::string_view body_;
  uint64_t pad_;
  size_t at_;
};

// Collects output and sends it in large writes: a padded body in pieces of
// kChunkAbove would otherwise be a system call per 2 KiB.
class Sender {
 public:
  explicit Sender(int fd) : fd_(fd) {}
  void Add(std::string_view data) {
    if (!ok_) return;
    buf_ += data;
    if (buf_.size() >= 256 * 1024) Flush();
  }
  bool Flush() {
    if (ok_ && !buf_.empty()) ok_ = sendAll(fd_, buf_);
    buf_.clear();
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = true;
  std::string buf_;
};

}  // namespace

std::vector<std::string_view> FaultActionNames() {
  return {std::begin(kActionNames), std::end(kActionNames)};
}

std::string_view Engine20Version() { return kEngine20Version; }
std::string_view Engine29Version() { return kEngine29Version; }

Error SetVersion(std::string_view version_json, State* state) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto code = parser.parse(version_json.data(), version_json.size()).get(root);
      code != simdjson::SUCCESS || !root.is_object()) {
    return sdk::errs::Platform("version: not a JSON object");
  }
  std::vector<int> a, b;
  state->api_version = member(root, "ApiVersion");
  state->min_api_version = member(root, "MinAPIVersion");
  state->engine_version = member(root, "Version");
  if (!parseVersion(state->api_version, &a) || !parseVersion(state->min_api_version, &b)) {
    return sdk::errs::Platform("version: \"ApiVersion\" and \"MinAPIVersion\" must be versions");
  }
  state->version_json = jsonText(root);
  return nullptr;
}

Error LoadState(std::string_view json, State* out) {
  *out = State{};
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (auto code = parser.parse(json.data(), json.size()).get(root); code != simdjson::SUCCESS) {
    return sdk::errs::Platform(std::string("state: ") + simdjson::error_message(code));
  }
  simdjson::dom::element version;
  if (root["version"].get(version) == simdjson::SUCCESS) {
    if (auto err = SetVersion(jsonText(version), out)) return err;
  } else if (auto err = SetVersion(kEngine20Version, out)) {
    return err;
  }
  simdjson::dom::array list;
  if (root["services"].get(list) == simdjson::SUCCESS) {
    for (auto s : list) {
      simdjson::dom::element spec;
      std::string name;
      if (s["Spec"].get(spec) == simdjson::SUCCESS) name = member(spec, "Name");
      out->services.push_back({member(s, "ID"), name, jsonText(s)});
    }
  }
  if (root["tasks"].get(list) == simdjson::SUCCESS) {
    for (auto t : list) {
      out->tasks.push_back(
          {member(t, "ID"), member(t, "ServiceID"), member(t, "DesiredState"), jsonText(t)});
    }
  }
  if (root["faults"].get(list) == simdjson::SUCCESS) {
    for (auto f : list) {
      simdjson::dom::object obj;
      if (f.get(obj) != simdjson::SUCCESS)
        return sdk::errs::Platform("state: a fault is no object");
      Fault fault;
      if (auto err = parseFaultObject(obj, &fault)) return err;
      out->faults.push_back(std::move(fault));
    }
  }
  return nullptr;
}

Error LoadStateFile(const std::string& path, State* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return systemError("open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return LoadState(ss.str(), out);
}

Error ParseFault(std::string_view spec, Fault* out) {
  while (!spec.empty()) {
    size_t eq = spec.find('=');
    if (eq == std::string_view::npos) {
      return sdk::errs::Platform("fault: \"" + std::string(spec) + "\" is not key=value");
    }
    std::string key(spec.substr(0, eq));
    spec.remove_prefix(eq + 1);
    std::string value;
    if (key == "body") {  // the rest, commas included
      value = std::string(spec);
      spec = {};
    } else {
      size_t comma = spec.find(',');
      value = std::string(spec.substr(0, comma));
      spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    }
    auto number = [&](int* n) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), *n);
      return ec == std::errc() && p == value.data() + value.size();
    };
    auto number64 = [&](uint64_t* n) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), *n);
      return ec == std::errc() && p == value.data() + value.size();
    };
    int n = 0;
    uint64_t big = 0;
    if (key == "path") {
      out->path = value;
    } else if (key == "service") {
      out->service = value;
    } else if (key == "status" && number(&n) && n >= 100 && n <= 999) {
      out->status = n;
    } else if (key == "delay" && number(&n) && n >= 0) {
      out->delay_ms = n;
    } else if (key == "times" && number(&n)) {
      out->times = n;
    } else if (key == "body") {
      out->body = value;
    } else if (key == "action" && actionNamed(value)) {
      out->action = *actionNamed(value);
    } else if (key == "size" && number64(&big)) {
      out->size = big;
    } else if (key == "gap" && number(&n) && n >= 0) {
      out->gap_ms = n;
    } else if (key == "encoding" && value == "auto") {
      out->encoding = Fault::Encoding::kAuto;
    } else if (key == "encoding" && value == "sized") {
      out->encoding = Fault::Encoding::kSized;
    } else if (key == "encoding" && value == "chunked") {
      out->encoding = Fault::Encoding::kChunked;
    } else {
      return sdk::errs::Platform("fault: bad " + key + " \"" + value + "\"");
    }
  }
  return nullptr;
}

struct Engine::Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::string> services;  // the request's service filter, for faults
  // A body that is the same for every request, served without a copy
  // (instead of body), and the same already in chunks.
  const std::string* shared = nullptr;
  const std::string* prechunked = nullptr;

  void Fail(int s, std::string b) {
    status = s;
    body = std::move(b);
  }
};

Engine::Engine(State state) : state_(std::move(state)) {
  services_body_ = "[";
  for (size_t i = 0; i < state_.services.size(); ++i) {
    if (i) services_body_ += ',';
    services_body_ += state_.services[i].json;
  }
  services_body_ += "]\n";
  // A list of 10,000 services is megabytes: framing and copying it anew for
  // each request would make the fake engine the slow side of a benchmark.
  for (size_t i = 0; i < services_body_.size(); i += kChunkAbove) {
    appendChunk(services_chunked_, std::string_view(services_body_).substr(i, kChunkAbove));
  }
  services_chunked_ += "0\r\n\r\n";
  faults_ = state_.faults;
}

Engine::~Engine() {
  Stop();
  if (log_) fclose(log_);
}

Error Engine::Start(const std::string& socket_path) {
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    return sdk::errs::Platform("socket path too long: " + socket_path);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket");
  ::unlink(socket_path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto err = systemError("bind " + socket_path);
    ::close(fd);
    return err;
  }
  // The Engine (a Go server) listens with the kernel's limit
  // (net.core.somaxconn, to which a larger backlog is cut), so a burst of
  // connections queues instead of being refused.
  if (::listen(fd, 65535) != 0) {
    auto err = systemError("listen " + socket_path);
    ::close(fd);
    return err;
  }
  listen_fd_ = fd;
  socket_path_ = socket_path;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return nullptr;
}

void Engine::Stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  std::unique_lock lock(mu_);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
  cv_.wait(lock, [this] { return active_ == 0; });
}

Error Engine::SetLogFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "a");
  if (!f) return systemError("open " + path);
  std::lock_guard lock(mu_);
  if (log_) fclose(log_);
  log_ = f;
  return nullptr;
}

void Engine::KeepRequests(bool keep) {
  std::lock_guard lock(mu_);
  keep_requests_ = keep;
}

void Engine::AddFault(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void Engine::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<Request> Engine::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool Engine::WaitForRequests(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return request_count_ >= n; });
}

void Engine::record(int connection, std::string_view method, std::string_view target) {
  std::lock_guard lock(mu_);
  ++request_count_;
  if (keep_requests_) {
    requests_.push_back({connection, std::string(method), std::string(target)});
  }
  if (log_) {
    fprintf(log_, "%d %.*s %.*s\n", connection, static_cast<int>(method.size()), method.data(),
            static_cast<int>(target.size()), target.data());
    fflush(log_);
  }
  cv_.notify_all();
}

bool Engine::pause(int ms) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void Engine::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    ++active_;
    int connection = ++connections_;
    std::thread([this, fd, connection] { serveConnection(fd, connection); }).detach();
  }
}

std::optional<Fault> Engine::takeFault(std::string_view path,
                                       const std::vector<std::string>& services) {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) {
    if (f.times == 0 || (!f.path.empty() && f.path != path)) continue;
    if (!f.service.empty() &&
        std::find(services.begin(), services.end(), f.service) == services.end()) {
      continue;
    }
    if (f.times > 0) --f.times;
    return f;
  }
  return std::nullopt;
}

void Engine::servicesAnswer(std::string_view query, Answer* out) {
  if (auto filters = queryParam(query, "filters")) {
    FilterMap map;
    std::string reason;
    if (!parseFilters(*filters, &map, &reason)) {
      out->Fail(400, messageBody("invalid filters: " + reason));
      return;
    }
    if (!map.empty()) {
      out->Fail(400, messageBody("Invalid filter '" + map[0].first + "'"));
      return;
    }
  }
  out->shared = &services_body_;
  out->prechunked = &services_chunked_;
}

void Engine::tasksAnswer(std::string_view query, Answer* out) {
  FilterMap map;
  if (auto filters = queryParam(query, "filters")) {
    std::string reason;
    if (!parseFilters(*filters, &map, &reason)) {
      out->Fail(400, messageBody("invalid filters: " + reason));
      return;
    }
  }
  std::vector<std::string> service_ids, states, ids;
  bool by_service = false, by_state = false, by_id = false;
  for (auto& [name, values] : map) {
    if (name == "service") {
      by_service = true;
      for (auto& v : values) {
        // As the Engine resolves it: full ID, then name, then a unique ID prefix.
        const State::Service* found = nullptr;
        int prefix_matches = 0;
        for (auto& s : state_.services) {
          if (s.id == v) {
            found = &s;
            prefix_matches = 0;
            break;
          }
        }
        if (!found) {
          for (auto& s : state_.services) {
            if (s.name == v) {
              found = &s;
              break;
            }
          }
        }
        if (!found && !v.empty()) {
          for (auto& s : state_.services) {
            if (s.id.starts_with(v)) {
              found = &s;
              ++prefix_matches;
            }
          }
        }
        if (prefix_matches > 1) {
          out->Fail(400, messageBody("service " + v + " is ambiguous (" +
                                     std::to_string(prefix_matches) + " matches found)"));
          return;
        }
        if (!found) {
          out->Fail(404, messageBody("service " + v + " not found"));
          out->services = {v};
          return;
        }
        service_ids.push_back(found->id);
        out->services.push_back(v);
        out->services.push_back(found->id);
        out->services.push_back(found->name);
      }
    } else if (name == "desired-state") {
      by_state = true;
      states.insert(states.end(), values.begin(), values.end());
    } else if (name == "id") {
      by_id = true;
      ids.insert(ids.end(), values.begin(), values.end());
    } else {
      out->Fail(400, messageBody("Invalid filter '" + name + "'"));
      return;
    }
  }
  auto contains = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  std::string body = "[";
  bool first = true;
  for (auto& t : state_.tasks) {
    if ((by_service && !contains(service_ids, t.service_id)) ||
        (by_state && !contains(states, t.desired_state)) || (by_id && !contains(ids, t.id))) {
      continue;
    }
    if (!first) body += ',';
    first = false;
    body += t.json;
  }
  body += "]\n";
  out->body = std::move(body);
}

void Engine::route(std::string_view target, Answer* out) {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path.starts_with("/v")) {
    size_t slash = path.find('/', 1);
    std::string_view version = path.substr(2, slash == std::string_view::npos ? slash : slash - 2);
    std::vector<int> asked, min, max;
    if (parseVersion(version, &asked)) {
      parseVersion(state_.min_api_version, &min);
      parseVersion(state_.api_version, &max);
      if (compareVersions(asked, min) < 0) {
        out->Fail(400, messageBody("client version " + std::string(version) +
                                   " is too old. Minimum supported API version is " +
                                   state_.min_api_version +
                                   ", please upgrade your client to a newer version"));
        return;
      }
      if (compareVersions(asked, max) > 0) {
        out->Fail(400, messageBody("client version " + std::string(version) +
                                   " is too new. Maximum supported API version is " +
                                   state_.api_version));
        return;
      }
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
  }
  if (path == "/version") {
    out->body = state_.version_json + "\n";
  } else if (path == "/services") {
    servicesAnswer(query, out);
  } else if (path == "/tasks") {
    tasksAnswer(query, out);
  } else if (path == "/_ping") {
    out->body = "OK";
    out->content_type = "text/plain; charset=utf-8";
  } else {
    out->Fail(404, messageBody("page not found"));
  }
}

void Engine::serveConnection(int fd, int connection) {
  std::string in;
  char buf[16384];
  bool open = true;
  while (open && !stopping_) {
    size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    std::string_view head(in.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) break;
    std::string method(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view protocol = line.substr(sp2 + 1);
    bool keep_alive = protocol == "HTTP/1.1";
    size_t content_length = 0;
    std::string_view headers =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!headers.empty()) {
      size_t e = headers.find("\r\n");
      std::string_view h = headers.substr(0, e);
      headers = e == std::string_view::npos ? std::string_view() : headers.substr(e + 2);
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(h.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") {
        std::from_chars(value.data(), value.data() + value.size(), content_length);
      } else if (name == "connection") {
        std::string v(value);
        std::transform(v.begin(), v.end(), v.begin(), ::tolower);
        if (v == "close") keep_alive = false;
        if (v == "keep-alive") keep_alive = true;
      }
    }
    // A request body is read and dropped; no route takes one.
    while (in.size() < head_end + 4 + content_length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (!open) break;
    in.erase(0, head_end + 4 + content_length);
    record(connection, method, target);

    Answer answer;
    if (method == "GET") {
      route(target, &answer);
    } else {
      answer.Fail(404, messageBody("page not found"));
    }
    std::string path = target.substr(0, target.find('?'));
    auto fault = takeFault(path, answer.services);
    if (fault && fault->delay_ms > 0 && !pause(fault->delay_ms)) break;
    if (!respond(fd, answer, fault, keep_alive)) break;
  }
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  --active_;
  cv_.notify_all();
}

bool Engine::respond(int fd, const Answer& answer, const std::optional<Fault>& fault,
                     bool keep_alive) {
  int status = answer.status;
  std::string_view full = answer.shared ? *answer.shared : answer.body;
  const std::string* prechunked = answer.prechunked;
  Fault::Encoding encoding = Fault::Encoding::kAuto;
  Fault::Action action = Fault::Action::kAnswer;
  uint64_t size = 0;
  if (fault) {
    if (fault->status) status = *fault->status;
    if (fault->body) {
      full = *fault->body;
      prechunked = nullptr;
    }
    encoding = fault->encoding;
    action = fault->action;
    size = fault->size;
  }
  char buf[4096];
  auto untilClientLeaves = [&] {
    // Ends when the client gives up, or when Stop shuts the socket.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  };
  if (action == Fault::Action::kClose) return false;
  if (action == Fault::Action::kHang) {
    untilClientLeaves();
    return false;
  }
  const PaddedBody body(full, size);
  const bool endless = action == Fault::Action::kEndlessBody;
  const bool shortLength = action == Fault::Action::kShortLength;
  const bool stall = action == Fault::Action::kHangMidBody;
  const bool truncate = action == Fault::Action::kCloseMidBody || stall;
  const bool chunked =
      endless || (!shortLength && (encoding == Fault::Encoding::kChunked ||
                                   (encoding == Fault::Encoding::kAuto && body.size() > kChunkAbove)));

  char date[64];
  time_t now = time(nullptr);
  tm t;
  gmtime_r(&now, &t);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
  std::string head;
  head += "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  head += "Api-Version: " + state_.api_version + "\r\n";
  head += "Content-Type: " + answer.content_type + "\r\n";
  head += "Docker-Experimental: false\r\nOstype: linux\r\n";
  head += "Server: Docker/" + state_.engine_version + " (linux)\r\n";
  head += std::string("Date: ") + date + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";

  Sender out(fd);
  if (endless) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    out.Add(head);
    out.Add("1\r\n[\r\n");
    std::string chunk;
    appendChunk(chunk, PaddedBody::spaces());
    while (!stopping_ && out.Flush()) out.Add(chunk);
    return false;
  }
  // What is sent before the connection ends, stalls or pauses.
  const uint64_t sent = truncate || shortLength ? body.size() / 2 : body.size();
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    out.Add(head);
    if (!truncate && size == 0 && prechunked) {
      out.Add(*prechunked);
    } else {
      for (uint64_t i = 0; i < sent; i += kChunkAbove) {
        uint64_t end = std::min<uint64_t>(sent, i + kChunkAbove);
        char hex[20];
        auto [p, ec] = std::to_chars(hex, hex + sizeof hex, end - i, 16);
        out.Add(std::string_view(hex, p - hex));
        out.Add("\r\n");
        body.Append(i, end, [&](std::string_view piece) { out.Add(piece); });
        out.Add("\r\n");
      }
      if (!truncate) out.Add("0\r\n\r\n");
    }
  } else {
    // A cut-off body must still announce more than it sends; a short one
    // announces no more than the first part.
    uint64_t announced = truncate ? std::max<uint64_t>(body.size(), 2) : sent;
    head += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
    out.Add(head);
    body.Append(0, sent, [&](std::string_view piece) { out.Add(piece); });
  }
  if (!out.Flush()) return false;
  if (shortLength) {
    if (!pause(fault->gap_ms)) return false;
    body.Append(sent, body.size(), [&](std::string_view piece) { out.Add(piece); });
    if (!out.Flush()) return false;
  }
  if (stall) untilClientLeaves();
  return !truncate && keep_alive;
}

}  // namespace fake_engine
