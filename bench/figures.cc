/*
 * Times the plugin's exports and the cheaper ways of getting the same data, so that the two can be
 * set side by side. Sessions and bare clients divide wall and CPU time by the number of exports or
 * rounds and give microseconds; the bare clients connect to kSocket, so the engine must be serving
 * there first. The decoding baselines work on bodies already in memory, with no socket in the
 * path. Whole commands go through RunCommand, and their output comes back by way of a temporary
 * file. Repetitions are reduced to medians, and a failed GET ends the run through Die.
 */
#include "bench/figures.h"

#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "bench/raw_http.h"
#include "bench/served.h"

namespace bench {

// The CPU figure comes from the plugin process's own clock, so the work of this process is not in
// it. Wall and CPU are reduced separately, so the two medians may come from different repetitions.
SessionFigure MeasureSession(AgentLink& link, const ExportCall& call, int count, int inFlight,
                            int reps) {
  std::vector<double> walls, cpus;
  for (int r = 0; r < reps; ++r) {
    // The CPU clock is read outside the wall interval at both ends, so the cost of asking for it
    // does not count as export time.
    auto c0 = link.Cpu();
    auto t0 = Clock::now();
    // One at a time, each export waits for its response, so the wall figure is a latency. With
    // several in flight it is elapsed time over count, which overlapping exports make shorter than
    // the time one of them takes.
    if (inFlight == 1) {
      for (int i = 0; i < count; ++i) link.Export(call);
    } else {
      link.ExportMany(call, count, inFlight);
    }
    walls.push_back(Micros(Clock::now() - t0) / count);
    cpus.push_back(Micros(link.Cpu() - c0) / count);
  }
  return {Median(walls), Median(cpus)};
}

SessionFigure MeasureBare(const std::vector<std::string>& targets, int count, int reps) {
  RawHttp http(kSocket);
  // One untimed round opens the way: it puts the connection and the client's buffers to use before
  // the first clock is read.
  for (const auto& t : targets) {
    if (!http.Get(t)) Die("bare client: " + http.Error());
  }
  std::vector<double> walls, cpus;
  for (int r = 0; r < reps; ++r) {
    auto c0 = ThreadCpu();
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      for (const auto& t : targets) {
        if (!http.Get(t) || http.Status() != 200) Die("bare client: " + http.Error());
      }
    }
    // The divisor is rounds, not GETs: with 3 targets and count 100, 300 GETs are timed and the
    // figure is the cost of 3.
    walls.push_back(Micros(Clock::now() - t0) / count);
    cpus.push_back(Micros(ThreadCpu() - c0) / count);
  }
  return {Median(walls), Median(cpus)};
}

// bare_get does its own warm-up round and takes its own medians, so there is no repetition loop
// here and the cost of starting the process stays out of the figure.
SessionFigure MeasureBareC(const std::vector<std::string>& targets, int rounds) {
  // Built beside swarm_bench, and run in its mount namespace, where the fake
  // engine serves kSocket.
  std::string self(4096, '\0');
  // readlink writes no terminating NUL and returns the length, so the string is cut to n before
  // the directory is taken from it.
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) Die("cannot read /proc/self/exe");
  self.resize(static_cast<size_t>(n));
  std::string command = ShellQuote(self.substr(0, self.rfind('/')) + "/bare_get") + " " +
                        ShellQuote(kSocket) + " " + std::to_string(rounds);
  for (const auto& t : targets) {
    // Appended in two steps: g++ 12 at -O3 raises a false -Wrestrict alarm
    // on " " + std::string&&.
    command += ' ';
    command += ShellQuote(t);
  }
  const std::string out = OutputOf(command);
  SessionFigure f{};
  // Both numbers must be read. From "wall_us 812.4 cpu_us 95.0 bytes 7000" the scan takes 812.4
  // and 95.0 and leaves the byte count alone.
  if (std::sscanf(out.c_str(), "wall_us %lf cpu_us %lf", &f.wallUs, &f.cpuUs) != 2) {
    Die("bare_get printed: " + out);
  }
  return f;
}

// The threads share one budget of count rounds instead of a fixed part each, so a slow thread does
// not leave the others idle at the end. Wall is elapsed time over all rounds: 400 rounds by 4
// threads in 100 ms give 250 us, though each round took about 1000 us.
SessionFigure MeasureBareParallel(const std::vector<std::string>& targets, int count, int threads,
                           int reps) {
  std::vector<double> walls, cpus;
  for (int r = 0; r < reps; ++r) {
    std::atomic<int> left{count};
    std::atomic<int64_t> cpuNs{0};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        // Read inside the thread because a thread CPU clock covers just the thread that asks.
        // Making the client, which each thread does for itself, is therefore included.
        auto c0 = ThreadCpu();
        RawHttp http(kSocket);
        // fetch_sub returns the value before the subtraction. With count 3 the threads draw 3, 2
        // and 1, which makes three rounds; whoever draws 0 or less stops, so exactly count rounds
        // run however many threads there are.
        while (left.fetch_sub(1) > 0) {
          for (const auto& t : targets) {
            if (!http.Get(t)) Die("bare client: " + http.Error());
          }
        }
        cpuNs += (ThreadCpu() - c0).count();
      });
    }
    // The joins must come before cpuNs is read, since each thread adds its share as its last step.
    for (auto& t : pool) t.join();
    walls.push_back(Micros(Clock::now() - t0) / count);
    cpus.push_back(cpuNs / 1e3 / count);
  }
  return {Median(walls), Median(cpus)};
}

// Starting the threads and making their clients falls inside the timed span, which a large
// perThread spreads thin. For example, 8 threads of 4000 requests in 500 ms give 32000 / 0.5 =
// 64000 per second.
double EngineRate(const std::string& target, int threads, int reps, int perThread) {
  return MedianOf(reps, [&] {
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        RawHttp http(kSocket);
        for (int k = 0; k < perThread; ++k) {
          if (!http.Get(target)) Die("engine rate: " + http.Error());
        }
      });
    }
    for (auto& t : pool) t.join();
    return threads * perThread / (Millis(Clock::now() - t0) / 1e3);
  });
}

// The parser reads on past the end of the text, so the body is first copied into a padded string,
// outside the timed part. Parser and copy serve all repetitions.
double OnDemandUs(const std::string& body, int reps) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(body);
  // Adding up the lengths and testing the sum afterwards makes the result depend on the decoded
  // strings, so the compiler cannot drop the reads.
  size_t sum = 0;
  double t = MedianOf(reps, [&] {
    auto t0 = Clock::now();
    simdjson::ondemand::document doc;
    if (parser.iterate(padded).get(doc)) Die("on-demand: not JSON");
    simdjson::ondemand::array list;
    if (doc.get_array().get(list)) Die("on-demand: not an array");
    for (auto item : list) {
      simdjson::ondemand::object s;
      if (item.get_object().get(s)) Die("on-demand: not an object");
      // The default stays when a service has no stack label; ID and Name stay empty views if their
      // keys are missing.
      std::string_view id, name, stack = "standalone";
      for (auto field : s) {
        std::string_view key;
        if (field.unescaped_key().get(key)) Die("on-demand: bad key");
        if (key == "ID") {
          if (field.value().get_string().get(id)) Die("on-demand: ID");
        } else if (key == "Spec") {
          simdjson::ondemand::object spec;
          if (field.value().get_object().get(spec)) Die("on-demand: Spec");
          for (auto sf : spec) {
            std::string_view sk;
            if (sf.unescaped_key().get(sk)) Die("on-demand: bad key");
            if (sk == "Name") {
              if (sf.value().get_string().get(name)) Die("on-demand: Name");
            } else if (sk == "Labels") {
              simdjson::ondemand::object labels;
              // Labels that are null or not an object are passed over, unlike ID, Spec and Name,
              // whose wrong type ends the run.
              if (sf.value().get_object().get(labels) == simdjson::SUCCESS) {
                for (auto lf : labels) {
                  std::string_view lk;
                  if (lf.unescaped_key().get(lk)) Die("on-demand: bad key");
                  // The value is read only once the key matches; get returns an error code, so a
                  // true result here means the label is not a string.
                  if (lk == "com.docker.stack.namespace" &&
                      lf.value().get_string().get(stack)) {
                    Die("on-demand: label");
                  }
                }
              }
            }
          }
        }
      }
      sum += id.size() + name.size() + stack.size();
    }
    return Micros(Clock::now() - t0);
  });
  if (sum == 0) Die("on-demand: nothing read");
  return t;
}

namespace {

// The object members named in want, in any order; unread members are skipped
// by the parser itself. f(key, value) for each wanted one.
template <typename F>
void eachMember(simdjson::ondemand::object o, std::initializer_list<std::string_view> want,
                F f) {
  // On-demand values are read in one forward pass, so f has to consume its value before it returns
  // and the loop moves on. A wanted key that is absent simply brings no call, and keys are
  // compared exactly, case included.
  for (auto field : o) {
    std::string_view key;
    if (field.unescaped_key().get(key)) Die("on-demand: bad key");
    if (std::find(want.begin(), want.end(), key) == want.end()) continue;
    simdjson::ondemand::value value;
    if (field.value().get(value)) Die("on-demand: bad value");
    f(key, value);
  }
}

// The view points into memory of the parser or its input, so it must be used before the parser
// starts on another document.
std::string_view stringOf(simdjson::ondemand::value& v) {
  std::string_view s;
  if (v.get_string().get(s)) return {};  // null or another type: as empty
  return s;
}

// Strict about the outer shape: the body must be an array of objects or the run ends. The parser
// holds one document at a time, so f may keep nothing from it for a later call.
template <typename F>
void eachObject(simdjson::ondemand::parser& parser, simdjson::padded_string& padded, F f) {
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) Die("on-demand: not JSON");
  simdjson::ondemand::array list;
  if (doc.get_array().get(list)) Die("on-demand: not an array");
  for (auto item : list) {
    simdjson::ondemand::object o;
    if (item.get_object().get(o)) Die("on-demand: not an object");
    f(o);
  }
}

}  // namespace

double OnDemandStatsUs(const std::string& services, const std::string& tasks, int reps) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string paddedServices(services), paddedTasks(tasks);
  size_t sum = 0;
  double t = MedianOf(reps, [&] {
    auto t0 = Clock::now();
    eachObject(parser, paddedServices, [&](simdjson::ondemand::object s) {
      eachMember(s, {"ID", "Spec", "UpdateStatus"}, [&](std::string_view key, auto v) {
        simdjson::ondemand::object o;
        if (key == "ID") {
          sum += stringOf(v).size();
          return;
        }
        if (v.get_object().get(o) != simdjson::SUCCESS) return;  // null: nothing to read
        // eachMember lets just the three listed names through, so the last else is UpdateStatus;
        // in the same way the last else inside Spec is Mode.
        if (key == "Spec") {
          eachMember(o, {"Name", "Labels", "Mode"}, [&](std::string_view sk, auto sv) {
            simdjson::ondemand::object so;
            if (sk == "Name") {
              sum += stringOf(sv).size();
              return;
            }
            if (sv.get_object().get(so) != simdjson::SUCCESS) return;
            if (sk == "Labels") {
              eachMember(so, {"com.docker.stack.namespace"},
                         [&](std::string_view, auto lv) { sum += stringOf(lv).size(); });
            } else {
              eachMember(so, {"Replicated", "Global"}, [&](std::string_view mk, auto mv) {
                simdjson::ondemand::object r;
                uint64_t n = 0;
                // A replicated service adds its replica count and a global one adds 1: Replicas 3
                // puts 3 into the sum. A count that is not an unsigned number adds nothing.
                if (mk == "Replicated" && mv.get_object().get(r) == simdjson::SUCCESS) {
                  eachMember(r, {"Replicas"}, [&](std::string_view, auto rv) {
                    if (rv.get_uint64().get(n) == simdjson::SUCCESS) sum += n;
                  });
                } else {
                  ++sum;
                }
              });
            }
          });
        } else {
          eachMember(o, {"State"}, [&](std::string_view, auto uv) { sum += stringOf(uv).size(); });
        }
      });
    });
    // The tasks start only after the services are finished, because iterating a new document on
    // the same parser ends the use of the old one.
    eachObject(parser, paddedTasks, [&](simdjson::ondemand::object task) {
      eachMember(task, {"ServiceID", "DesiredState", "Status"}, [&](std::string_view key, auto v) {
        simdjson::ondemand::object st;
        if (key != "Status") {
          sum += stringOf(v).size();
        } else if (v.get_object().get(st) == simdjson::SUCCESS) {
          eachMember(st, {"State", "Timestamp", "Err"},
                     [&](std::string_view, auto sv) { sum += stringOf(sv).size(); });
        }
      });
    });
    return Micros(Clock::now() - t0);
  });
  if (sum == 0) Die("on-demand: nothing read");
  return t;
}

namespace {

// f(object) for each object of the array v; a null or missing list is empty.
template <typename F>
void eachElement(simdjson::ondemand::value& v, F f) {
  // More lenient than eachObject, as these lists lie inside a record and may be null: a value that
  // is no array gives no calls, and elements that are not objects are skipped.
  simdjson::ondemand::array list;
  if (v.get_array().get(list) != simdjson::SUCCESS) return;
  for (auto item : list) {
    simdjson::ondemand::object o;
    if (item.get_object().get(o) == simdjson::SUCCESS) f(o);
  }
}

}  // namespace

double OnDemandNetworksUs(const std::string& networks, const std::string& services,
                          const std::string& tasks, int reps) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string paddedNetworks(networks), paddedServices(services), paddedTasks(tasks);
  size_t sum = 0;
  // Shared callback for the plain string members; it takes key and value as eachMember passes them
  // and ignores the key.
  auto text = [&](std::string_view, auto v) { sum += stringOf(v).size(); };
  double t = MedianOf(reps, [&] {
    auto t0 = Clock::now();
    eachObject(parser, paddedNetworks, [&](simdjson::ondemand::object n) {
      // Networks spell their key "Id" while services and tasks use "ID", and the match is exact,
      // so the two must not be made alike.
      eachMember(n, {"Id", "Name", "Driver", "Scope", "Ingress", "IPAM"},
                 [&](std::string_view key, auto v) {
                   bool ingress = false;
                   simdjson::ondemand::object ipam;
                   if (key == "Ingress") {
                     if (v.get_bool().get(ingress) == simdjson::SUCCESS) sum += ingress;
                   } else if (key != "IPAM") {
                     sum += stringOf(v).size();
                   } else if (v.get_object().get(ipam) == simdjson::SUCCESS) {
                     eachMember(ipam, {"Config"}, [&](std::string_view, auto cv) {
                       eachElement(cv, [&](simdjson::ondemand::object c) {
                         eachMember(c, {"Subnet", "Gateway"}, text);
                       });
                     });
                   }
                 });
    });
    eachObject(parser, paddedServices, [&](simdjson::ondemand::object s) {
      eachMember(s, {"ID", "Endpoint"}, [&](std::string_view key, auto v) {
        simdjson::ondemand::object endpoint;
        if (key == "ID") {
          sum += stringOf(v).size();
        } else if (v.get_object().get(endpoint) == simdjson::SUCCESS) {
          eachMember(endpoint, {"VirtualIPs"}, [&](std::string_view, auto vv) {
            eachElement(vv, [&](simdjson::ondemand::object vip) {
              eachMember(vip, {"NetworkID", "Addr"}, text);
            });
          });
        }
      });
    });
    eachObject(parser, paddedTasks, [&](simdjson::ondemand::object task) {
      eachMember(task, {"ID", "ServiceID", "NodeID", "DesiredState", "Status", "Spec",
                        "NetworksAttachments"},
                 [&](std::string_view key, auto v) {
                   simdjson::ondemand::object o;
                   if (key == "NetworksAttachments") {
                     eachElement(v, [&](simdjson::ondemand::object a) {
                       eachMember(a, {"Network", "Addresses"}, [&](std::string_view ak, auto av) {
                         simdjson::ondemand::object net;
                         simdjson::ondemand::array addresses;
                         if (ak == "Network") {
                           if (av.get_object().get(net) == simdjson::SUCCESS) {
                             eachMember(net, {"ID"}, text);
                           }
                         } else if (av.get_array().get(addresses) == simdjson::SUCCESS) {
                           // Addresses are bare strings, not objects, so eachElement would skip
                           // every one of them; they are walked here directly.
                           for (auto address : addresses) {
                             std::string_view addressText;
                             if (address.get_string().get(addressText) == simdjson::SUCCESS) {
                               sum += addressText.size();
                             }
                           }
                         }
                       });
                     });
                   } else if (key == "Status") {
                     if (v.get_object().get(o) == simdjson::SUCCESS) eachMember(o, {"State"}, text);
                   } else if (key == "Spec") {
                     if (v.get_object().get(o) == simdjson::SUCCESS) {
                       eachMember(o, {"Networks"}, [&](std::string_view, auto nv) {
                         eachElement(nv, [&](simdjson::ondemand::object n) {
                           eachMember(n, {"Target"}, text);
                         });
                       });
                     }
                   } else {
                     // What remains here are the plain strings: ID, ServiceID, NodeID and
                     // DesiredState.
                     sum += stringOf(v).size();
                   }
                 });
    });
    return Micros(Clock::now() - t0);
  });
  if (sum == 0) Die("on-demand: nothing read");
  return t;
}

// Builds the whole document tree, wanted or not, where the on-demand runs touch chosen members.
// The parser outlives the repetitions, so later ones can reuse the memory it has already
// allocated.
double DomUs(const std::string& body, int reps) {
  simdjson::dom::parser parser;
  return MedianOf(reps, [&] {
    auto t0 = Clock::now();
    simdjson::dom::element root;
    if (parser.parse(body).get(root)) Die("dom: not JSON");
    return Micros(Clock::now() - t0);
  });
}

double WholeProcessMs(const std::vector<std::string>& argv, int reps, int64_t* peak) {
  RunCommand(argv, nullptr);  // warm-up: page cache, dynamic loader
  std::vector<double> peaks;
  // The peak is collected as a side effect while MedianOf handles the wall time, so the two
  // medians need not belong to the same run.
  double t = MedianOf(reps, [&] {
    int64_t p = 0;
    double wall = Millis(RunCommand(argv, &p));
    peaks.push_back(static_cast<double>(p));
    return wall;
  });
  if (peak) *peak = static_cast<int64_t>(Median(peaks));
  return t;
}

// The command is parsed by sh, so a path or target put into it has to go through ShellQuote first.
std::vector<std::string> Shell(const std::string& command) { return {"sh", "-c", command}; }

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ExportValue(const std::string& response) {
  simdjson::dom::parser parser;
  std::string_view v;
  // An error from parsing or from the lookup carries through to get, so this one test covers bad
  // JSON, a missing value and a value that is not text. The message is cut to 200 characters.
  if (parser.parse(response)["value"].get(v)) Die("no text value in " + response.substr(0, 200));
  // Copied because the view points into the parser, which is gone once this returns.
  return std::string(v);
}

// RunCommand sends stdout to /dev/null, so the shell redirects it to a file instead. The
// redirection is appended to the text and binds to the last command: of "a; b" only b's output
// would be caught.
std::string OutputOf(const std::string& command) {
  char path[] = "/tmp/orv-bench-out-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) Die("mkstemp failed");
  // Only the unique name is needed, as the shell opens the file itself.
  close(fd);
  RunCommand(Shell(command + " > " + path), nullptr);
  std::ifstream in(path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// 300000 us is the 0.3 s aimed at: 1000 us each gives 300 exports, while 100000 us gives 3 and is
// raised to the default minimum of 5. Costs below 1 us count as 1, which avoids dividing by zero
// and caps the quotient at 300000.
int CountFor(double microsEach, int atLeast) {
  return std::max(atLeast, static_cast<int>(300000 / std::max(microsEach, 1.0)));
}

// A plain mean of three, with no warm-up before it, in the microseconds that CountFor takes.
double PerExportUs(AgentLink& link, const ExportCall& call) {
  auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) link.Export(call);
  return Micros(Clock::now() - t0) / 3;
}

}  // namespace bench
