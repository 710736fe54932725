// End-to-end tests of the shipped docker-swarm-plugin: the real executable,
// started by the agent driver, reading the fake engine at
// /var/run/docker.sock inside a private mount namespace (in-private-run.sh).
// What is compared is what the agent (the driver) receives, in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/text/json.h"
#include "src/plugin/version.h"
#include "tests/collector/testing/private_run.h"
#include "tests/support/support.h"

namespace {

using Result = private_run::Result;

// Splits at newlines, and a final newline adds no empty entry: "a\n\nb\n" gives "a", "" and "b",
// and an empty text gives an empty list. Blank lines inside the text are kept, so a stray one in
// the driver's output shows up as a difference.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Takes its own copy, so the caller's list keeps its order. Duplicates stay in: two sorted lists
// are equal only if each line occurs equally often in both, which is how an answer that came twice
// or not at all is noticed.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Decodes the JSON string the driver prints after "# stdout " and "# stderr ".
std::string jsonString(const std::string& quoted) {
  // Undoes one layer of escaping. pluginEnd uses it for the process's output, and the
  // hostile-names test uses it to take the frame's layer off a value that is itself JSON text.
  std::string out;
  // The size check comes first because front and back need a non-empty string, and because a
  // single quote mark would otherwise pass as both the opening and the closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    // ADD_FAILURE marks the test as failed but lets it run on; a fatal assertion can't be used in
    // a function that returns a value. The caller goes on with an empty string.
    ADD_FAILURE() << "not a JSON string: " << quoted;
    return out;
  }
  // Runs over the characters between the two quotes. The bound is written as i + 1 < size, not i <
  // size - 1, so nothing is subtracted from an unsigned size.
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    // Bytes outside an escape are copied as they are, so UTF-8 text that the sender left unescaped
    // passes through unchanged.
    if (c != '\\') {
      out += c;
      continue;
    }
    // Moves on to the letter after the backslash. The loop condition has just shown that i + 1
    // lies inside the string, so this read needs no check of its own.
    c = quoted[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'u': {
        const unsigned cp = std::stoul(quoted.substr(i + 1, 4), nullptr, 16);
        i += 4;
        // Below 0x80 a code point is a single UTF-8 byte, so the cast is exact. A higher one would
        // need several bytes; it fails the test and adds nothing to the result.
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else {
          ADD_FAILURE() << "unexpected escape in " << quoted;
        }
        break;
      }
      default:
        // An escaped quote or backslash stands for itself, so dropping the backslash is all the
        // decoding it needs.
        out += c;
        break;
    }
  }
  return out;
}

// What the driver's script form reports about the plugin process.
struct PluginEnd {
  // The rest of the driver's "# exit " line. It stays empty when no such line came, so comparing
  // it with "code 0" also catches a driver that ended without its report.
  std::string exit;  // "code 0", "signal 9 (SIGKILL)"
  // Standard output and standard error are held decoded, with real newlines, so that tests can
  // compare them with plain text. Either one is also empty if its line is missing.
  std::string out;
  std::string err;
  std::vector<std::string> frames;  // every other line: frames as received
};

// Sorts the driver's lines by their prefix. It expects the form printed without --print-values,
// where lines not starting with "# " are frames; with that option they would be the value lines
// that exportAll compares.
PluginEnd pluginEnd(const std::string& driverOut) {
  PluginEnd end;
  for (const std::string& line : lines(driverOut)) {
    if (line.rfind("# exit ", 0) == 0) {
      // The offsets are the lengths of the prefixes: 7 for "# exit " and 9 for "# stdout " and "#
      // stderr ". If a prefix changes, its offset has to change with it.
      end.exit = line.substr(7);
    } else if (line.rfind("# stdout ", 0) == 0) {
      end.out = jsonString(line.substr(9));
    } else if (line.rfind("# stderr ", 0) == 0) {
      end.err = jsonString(line.substr(9));
    } else if (line.rfind("# ", 0) != 0) {
      // Reached by lines without a leading "# ". A "# " line of another kind matches no branch and
      // is dropped, so extra notes from the driver don't pass for frames.
      end.frames.push_back(line);
    }
  }
  return end;
}

using private_run::kDriver;
using private_run::kPlugin;
using private_run::kSample;

// How the Engine stand-in is started; absent: no socket at all.
struct Engine {
  // When false, drive passes no engine at all and args is ignored. That differs from a present
  // engine with an empty argument list.
  bool present = true;
  std::vector<std::string> args;
};

// Puts the sample state first and the extra options after it: sample({"--log", log}) starts the
// engine with --state, the sample file, --log and the log's path.
Engine sample(std::vector<std::string> more = {}) {
  Engine e{true, {"--state", kSample}};
  e.args.insert(e.args.end(), more.begin(), more.end());
  return e;
}

// Gives each fault a --fault flag of its own, in the order of the list. A fault stays one argument
// even when its body holds spaces or quotes.
Engine withFaults(const std::vector<std::string>& faults) {
  Engine e = sample();
  for (const std::string& f : faults) {
    e.args.push_back("--fault");
    e.args.push_back(f);
  }
  return e;
}

// The tests here run the driver through drive, directly or by way of exportLine or exportAll.
// Nothing is kept running between them: each call starts its own engine, driver and plugin, so
// faults and logs of one run don't reach the next. GoogleTest builds a new fixture object for each
// test, which gives each a temporary directory of its own.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check is in SetUp because a fatal assertion needs a void function and can't stand in a
    // constructor. When it fails, GoogleTest skips the test body, so no test goes on with an
    // unusable directory.
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }

  // The driver with its options and script (or one-line form) inside the
  // namespace, with the engine as given (every wait of the driver has a
  // deadline of its own).
  Result drive(const Engine& engine, const std::vector<std::string>& driverArgs) {
    // The driver comes first and its arguments follow untouched. Callers keep to the driver's
    // order: its options, then the plugin's path, then either "export" with a key or "--" with the
    // script's commands.
    std::vector<std::string> command = {kDriver};
    command.insert(command.end(), driverArgs.begin(), driverArgs.end());
    // A missing engine is passed as nullopt and not as an empty list, which would still ask for an
    // engine, only without arguments. The 120 seconds are for the whole run, so a test with a
    // longer delay or more work has to stay below them.
    return private_run::Run(std::chrono::seconds(120),
                            engine.present ? std::optional(engine.args) : std::nullopt, command);
  }

  // One export in the driver's one-line form; its stdout line.
  std::string exportLine(const Engine& engine, const std::vector<std::string>& keyAndParams) {
    // In this form the key and each parameter are separate arguments, unlike in exportAll, where
    // both stand in one command text and an empty parameter has to be written as ''.
    std::vector<std::string> args = {kPlugin, "export"};
    args.insert(args.end(), keyAndParams.begin(), keyAndParams.end());
    Result r = drive(engine, args);
    // Only status 2 is refused, and not just anything other than 0, because several callers expect
    // the export itself to fail. Those tests judge the answer by the returned line. The check is
    // not fatal since the function returns a value.
    EXPECT_NE(r.status, 2) << r.err;
    std::string out = r.out;
    // Removes a single newline at the end, so callers can compare with a text that has none. If
    // the driver printed more than one line, the others stay in and the comparison fails.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Many exports on one plugin process, answered concurrently; the value
  // lines sorted (their order depends on the threads).
  std::vector<std::string> exportAll(const Engine& engine,
                                     const std::vector<std::string>& exports) {
    // The wait after register makes sure the plugin is registered before it is started and asked
    // for values. With --print-values the driver prints lines such as "swarm.service.tasks ghost =
    // 5" in place of the raw frames.
    std::vector<std::string> args = {"--print-values", kPlugin,  "--",
                                     "register 6.4.0", "wait 1", "start"};
    // No wait follows the single exports, so all of them can be under way at once in the one
    // plugin process.
    for (const std::string& e : exports) args.push_back("export " + e);
    // Waits for as many answers as there were exports before terminate is sent. A Terminate
    // Request ends the plugin without answering exports that still run, so without this wait slow
    // answers would be missing from the result.
    args.push_back("wait " + std::to_string(exports.size()));
    args.push_back("terminate");
    args.push_back("expectexit");
    Result r = drive(engine, args);
    // expectexit is part of the script, so status 0 also covers the plugin's end and not only the
    // values. A failure here prints the driver's standard error and the lines are still returned
    // for comparison.
    EXPECT_EQ(r.status, 0) << r.err;
    return sorted(lines(r.out));
  }

  // Created together with the fixture object and checked in SetUp. Tests put engine logs, changed
  // swarm states and symbolic links in it, under the path held in dir_.
  test_support::TempDir tmp_{"collector-e2e"};
  std::string dir_;
};

// One JSON line, cut into adjacent literals that the compiler joins. It is compared as text, so
// the order of the services and of the fields counts. SERVICE.KEY is the stack, an underscore and
// the name for a service in a stack, as in shop_shop_web, and the bare name for the others.
// standalone_tool shows the difference: its key does not become standalone_standalone_tool, though
// its stack reads "standalone".
const char kServicesLLD[] =
    R"([{"{#SERVICE.ID}":"1bxp2ne0u0tlosipr8p6vlatd","{#SERVICE.NAME}":"agent","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"agent"},)"
    R"({"{#SERVICE.ID}":"9oz8je2dqoakp2t2785j492oc","{#SERVICE.NAME}":"idle","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"idle"},)"
    R"({"{#SERVICE.ID}":"eizhxl3j2i73dn2uuth9cx24l","{#SERVICE.NAME}":"shop_web","{#STACK.NAME}":"shop","{#SERVICE.KEY}":"shop_shop_web"},)"
    R"({"{#SERVICE.ID}":"f4taol6gv65cqael7jpj2utw2","{#SERVICE.NAME}":"db_redis","{#STACK.NAME}":"db","{#SERVICE.KEY}":"db_db_redis"},)"
    R"({"{#SERVICE.ID}":"fgnw6a38ektelxojrjedckwsp","{#SERVICE.NAME}":"flaky","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"flaky"},)"
    R"({"{#SERVICE.ID}":"glnv8cxcy3063t6z2vw8p9t6h","{#SERVICE.NAME}":"standalone_tool","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"standalone_tool"},)"
    R"({"{#SERVICE.ID}":"lyxg8v7421ol3w0wumk41svei","{#SERVICE.NAME}":"shop_worker","{#STACK.NAME}":"shop","{#SERVICE.KEY}":"shop_shop_worker"},)"
    R"({"{#SERVICE.ID}":"nln55ng0b8qv3gfmyvn0t37nn","{#SERVICE.NAME}":"ghost","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"ghost"},)"
    R"({"{#SERVICE.ID}":"ord4mjlsdxrvqjnzzhs251lo0","{#SERVICE.NAME}":"loner","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"loner"},)"
    R"({"{#SERVICE.ID}":"ortly0g31uyk0unq11065mcsa","{#SERVICE.NAME}":"oneshot","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"oneshot"},)"
    R"({"{#SERVICE.ID}":"zofx4bct98kjl67dpnaznueoy","{#SERVICE.NAME}":"db_postgres","{#STACK.NAME}":"db","{#SERVICE.KEY}":"db_db_postgres"},)"
    R"({"{#SERVICE.ID}":"gh59vz0xbuoocvdvl45upyevy","{#SERVICE.NAME}":"resv","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"resv"},)"
    R"({"{#SERVICE.ID}":"ln2jm174mlf8hko4txyo8ncwu","{#SERVICE.NAME}":"job2","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"job2"},)"
    R"({"{#SERVICE.ID}":"lzq2eve24diq1tc5abizczquc","{#SERVICE.NAME}":"stuck","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"stuck"},)"
    R"({"{#SERVICE.ID}":"tbof99yjh7pmz3i95g4cnkm6l","{#SERVICE.NAME}":"crashfix","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"crashfix"},)"
    R"({"{#SERVICE.ID}":"q2w7rkd5xbm8ps4nf3c6ljt0e","{#SERVICE.NAME}":"db_backup","{#STACK.NAME}":"db","{#SERVICE.KEY}":"db_db_backup"},)"
    R"({"{#SERVICE.ID}":"m68hjv6cnyr5tjqwhnycais04","{#SERVICE.NAME}":"gjob","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"gjob"}])";

// The same figures as the single keys below give, one object per service, and
// the sample's updates (shop_web running, crashfix completed), task errors, a
// job, a task no node takes, and the Engine's own counts; gjob, a global job
// with one of its two tasks still running, carries none, so the fake Engine
// counts it as the Engine does (DesiredTasks 1, the task not yet completed),
// and its total is 2.
constexpr char kServicesStats[] =
    R"x([{"id":"1bxp2ne0u0tlosipr8p6vlatd","name":"agent","stack":"standalone","key":"agent","mode":"global","replicas_desired":1,"replicas_running":1,"restarts":0,"tasks":1,"last_restart":1797586028,"update_state":"","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":1,"running_tasks":1,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":1,"complete":0,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"9oz8je2dqoakp2t2785j492oc","name":"idle","stack":"standalone","key":"idle","mode":"replicated","replicas_desired":0,"replicas_running":0,"restarts":0,"tasks":0,"last_restart":0,"update_state":"","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":0,"running_tasks":0,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":0,"complete":0,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"eizhxl3j2i73dn2uuth9cx24l","name":"shop_web","stack":"shop","key":"shop_shop_web","mode":"replicated","replicas_desired":2,"replicas_running":2,"restarts":0,"tasks":2,"last_restart":1797586029,"update_state":"updating","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":2,"running_tasks":2,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":2,"complete":0,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":1797635709,"update_completed":0,"update_message":"update in progress","completions_wanted":null},)x"
    R"x({"id":"f4taol6gv65cqael7jpj2utw2","name":"db_redis","stack":"db","key":"db_db_redis","mode":"replicated","replicas_desired":1,"replicas_running":1,"restarts":0,"tasks":1,"last_restart":1797586029,"update_state":"","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":1,"running_tasks":1,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":1,"complete":0,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"fgnw6a38ektelxojrjedckwsp","name":"flaky","stack":"standalone","key":"flaky","mode":"replicated","replicas_desired":1,"replicas_running":0,"restarts":3,"tasks":3,"last_restart":0,"update_state":"","last_error":"task: non-zero exit (137)","last_error_at":1797586031,"image":"local/busybox:1","desired_tasks":1,"running_tasks":0,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":0,"complete":0,"shutdown":0,"failed":3,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"glnv8cxcy3063t6z2vw8p9t6h","name":"standalone_tool","stack":"standalone","key":"standalone_tool","mode":"replicated","replicas_desired":1,"replicas_running":1,"restarts":0,"tasks":1,"last_restart":1797586028,"update_state":"","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":1,"running_tasks":1,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":1,"complete":0,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"lyxg8v7421ol3w0wumk41svei","name":"shop_worker","stack":"shop","key":"shop_shop_worker","mode":"replicated","replicas_desired":1,"replicas_running":1,"restarts":4,"tasks":5,"last_restart":1797586068,"update_state":"","last_error":"task: non-zero exit (1)","last_error_at":1797586062,"image":"local/busybox:1","desired_tasks":1,"running_tasks":1,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":1,"complete":0,"shutdown":0,"failed":4,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"nln55ng0b8qv3gfmyvn0t37nn","name":"ghost","stack":"standalone","key":"ghost","mode":"replicated","replicas_desired":1,"replicas_running":0,"restarts":5,"tasks":5,"last_restart":0,"update_state":"","last_error":"No such image: local/doesnotexist:1","last_error_at":1797586068,"image":"local/doesnotexist:1","desired_tasks":1,"running_tasks":0,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":0,"complete":0,"shutdown":0,"failed":0,"rejected":5,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"ord4mjlsdxrvqjnzzhs251lo0","name":"loner","stack":"standalone","key":"loner","mode":"replicated","replicas_desired":1,"replicas_running":1,"restarts":0,"tasks":1,"last_restart":1797586027,"update_state":"","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":1,"running_tasks":1,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":1,"complete":0,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"ortly0g31uyk0unq11065mcsa","name":"oneshot","stack":"standalone","key":"oneshot","mode":"replicated","replicas_desired":1,"replicas_running":0,"restarts":1,"tasks":1,"last_restart":0,"update_state":"","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":1,"running_tasks":0,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":0,"complete":1,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"zofx4bct98kjl67dpnaznueoy","name":"db_postgres","stack":"db","key":"db_db_postgres","mode":"replicated","replicas_desired":1,"replicas_running":1,"restarts":0,"tasks":1,"last_restart":1797586029,"update_state":"","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":1,"running_tasks":1,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":1,"complete":0,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"gh59vz0xbuoocvdvl45upyevy","name":"resv","stack":"standalone","key":"resv","mode":"replicated","replicas_desired":2,"replicas_running":2,"restarts":0,"tasks":2,"last_restart":1797653542,"update_state":"","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":2,"running_tasks":2,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":2,"complete":0,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"ln2jm174mlf8hko4txyo8ncwu","name":"job2","stack":"standalone","key":"job2","mode":"replicated-job","replicas_desired":null,"replicas_running":0,"restarts":2,"tasks":2,"last_restart":0,"update_state":"","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":2,"running_tasks":0,"completed_tasks":2,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":0,"complete":2,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":2},)x"
    R"x({"id":"lzq2eve24diq1tc5abizczquc","name":"stuck","stack":"standalone","key":"stuck","mode":"replicated","replicas_desired":1,"replicas_running":0,"restarts":1,"tasks":1,"last_restart":0,"update_state":"","last_error":"no suitable node (scheduling constraints not satisfied on 3 nodes)","last_error_at":1797653542,"image":"local/busybox:1","desired_tasks":1,"running_tasks":0,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":1,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":0,"complete":0,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":1797653542,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"tbof99yjh7pmz3i95g4cnkm6l","name":"crashfix","stack":"standalone","key":"crashfix","mode":"replicated","replicas_desired":1,"replicas_running":1,"restarts":1,"tasks":2,"last_restart":1797653557,"update_state":"completed","last_error":"task: non-zero exit (3)","last_error_at":1797653544,"image":"local/busybox:1","desired_tasks":1,"running_tasks":1,"completed_tasks":0,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":1,"complete":0,"shutdown":0,"failed":1,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":1797653557,"update_completed":1797653562,"update_message":"update completed","completions_wanted":null},)x"
    R"x({"id":"q2w7rkd5xbm8ps4nf3c6ljt0e","name":"db_backup","stack":"db","key":"db_db_backup","mode":"replicated","replicas_desired":1,"replicas_running":0,"restarts":1,"tasks":1,"last_restart":0,"update_state":"","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":1,"running_tasks":0,"completed_tasks":0,"task_states":{"new":1,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":0,"complete":0,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":1797586072,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":null},)x"
    R"x({"id":"m68hjv6cnyr5tjqwhnycais04","name":"gjob","stack":"standalone","key":"gjob","mode":"global-job","replicas_desired":null,"replicas_running":0,"restarts":1,"tasks":2,"last_restart":1797653542,"update_state":"","last_error":"","last_error_at":0,"image":"local/busybox:1","desired_tasks":1,"running_tasks":1,"completed_tasks":1,"task_states":{"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,"ready":0,"starting":0,"running":1,"complete":1,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0},"pending_since":0,"update_started":0,"update_completed":0,"update_message":"","completions_wanted":2}])x";

// db_default, a /29, has its five addresses taken (db_postgres' and
// db_redis' VIPs and tasks, vm's load balancer) and db_backup's task waits;
// shop_worker's four failed tasks gave theirs back. Every node with a task
// has an address on the ingress network.
constexpr char kNetworksUsage[] =
    R"([{"id":"zj9s8v8bob8xv53dtmxg4uk71","name":"db_default","driver":"overlay","ingress":false,"subnets":["10.0.2.0/29"],"capacity":5,"used":5,"used_tasks":2,"used_services":2,"used_nodes":1,"free":0,"tasks_waiting":1},)"
    R"({"id":"m3u0cxn8d4bvjq2aw7yhke5tr","name":"ingress","driver":"overlay","ingress":true,"subnets":["10.0.0.0/24"],"capacity":253,"used":3,"used_tasks":0,"used_services":0,"used_nodes":3,"free":250,"tasks_waiting":0},)"
    R"({"id":"rlgu76p3vdv5ynb379zigy7kr","name":"shop_default","driver":"overlay","ingress":false,"subnets":["10.0.1.0/24"],"capacity":253,"used":6,"used_tasks":3,"used_services":2,"used_nodes":1,"free":247,"tasks_waiting":0}])";

// The six nodes, three managers and three workers, in the same order as in the two node lists that
// follow. A node added to the sample swarm has to be added to all three, and to the counts in
// swarm.managers.health.
constexpr char kNodesLLD[] =
    R"([{"{#NODE.ID}":"7kh2cmhwehlcxalvong6pqeie","{#NODE.HOSTNAME}":"vm","{#NODE.ROLE}":"manager"},)"
    R"({"{#NODE.ID}":"0oe4apkjbz2b2rbz9rx0r12uu","{#NODE.HOSTNAME}":"node1","{#NODE.ROLE}":"manager"},)"
    R"({"{#NODE.ID}":"oy0tj2hzovnsurjamfdq1x0mc","{#NODE.HOSTNAME}":"node3","{#NODE.ROLE}":"manager"},)"
    R"({"{#NODE.ID}":"r4ka0nq8m2x7hy1b5wdcz3tle","{#NODE.HOSTNAME}":"worker1","{#NODE.ROLE}":"worker"},)"
    R"({"{#NODE.ID}":"c9pv2jd6sw0e8fgk4uqyhm7ni","{#NODE.HOSTNAME}":"worker2","{#NODE.ROLE}":"worker"},)"
    R"({"{#NODE.ID}":"x3ub7lt1o5fz9ai2ecwg6rsk8","{#NODE.HOSTNAME}":"worker3","{#NODE.ROLE}":"worker"}])";

// The figures of swarm.managers.health in sampleValues follow from these rows: node3 is the one
// unreachable manager, which leaves 2 of 3; node1 is the leader; node3 and worker2 are down, which
// leaves 4 of 6 ready. worker3 is drained but its state is ready, so it counts among the 4.
// Workers have an empty manager_reachability.
constexpr char kNodesStatus[] =
    R"([{"id":"7kh2cmhwehlcxalvong6pqeie","hostname":"vm","role":"manager","availability":"active","state":"ready","message":"","addr":"127.0.0.1","engine_version":"20.10.24+dfsg1","manager_reachability":"reachable","leader":false},)"
    R"({"id":"0oe4apkjbz2b2rbz9rx0r12uu","hostname":"node1","role":"manager","availability":"active","state":"ready","message":"","addr":"10.213.0.1","engine_version":"20.10.24+dfsg1","manager_reachability":"reachable","leader":true},)"
    R"({"id":"oy0tj2hzovnsurjamfdq1x0mc","hostname":"node3","role":"manager","availability":"active","state":"down","message":"heartbeat failure","addr":"10.213.0.3","engine_version":"20.10.24+dfsg1","manager_reachability":"unreachable","leader":false},)"
    R"({"id":"r4ka0nq8m2x7hy1b5wdcz3tle","hostname":"worker1","role":"worker","availability":"active","state":"ready","message":"","addr":"10.213.0.11","engine_version":"20.10.24+dfsg1","manager_reachability":"","leader":false},)"
    R"({"id":"c9pv2jd6sw0e8fgk4uqyhm7ni","hostname":"worker2","role":"worker","availability":"active","state":"down","message":"heartbeat failure","addr":"10.213.0.12","engine_version":"20.10.24+dfsg1","manager_reachability":"","leader":false},)"
    R"({"id":"x3ub7lt1o5fz9ai2ecwg6rsk8","hostname":"worker3","role":"worker","availability":"drain","state":"ready","message":"","addr":"10.213.0.13","engine_version":"20.10.24+dfsg1","manager_reachability":"","leader":false}])";

// Every node's capacity beside the reservations of the tasks placed there:
// resv's two tasks (0.25 CPU and 32 MiB each) on node1 and worker1, and on
// worker1 gjob's running task too (desired state complete).
constexpr char kNodesResources[] =
    R"([{"id":"7kh2cmhwehlcxalvong6pqeie","hostname":"vm","cpus":15,"memory_bytes":25272791040,"tasks":9,"tasks_running":9,"cpus_reserved":0,"memory_reserved":0},)"
    R"({"id":"0oe4apkjbz2b2rbz9rx0r12uu","hostname":"node1","cpus":15,"memory_bytes":25273040896,"tasks":1,"tasks_running":1,"cpus_reserved":0.25,"memory_reserved":33554432},)"
    R"({"id":"oy0tj2hzovnsurjamfdq1x0mc","hostname":"node3","cpus":15,"memory_bytes":25273040896,"tasks":0,"tasks_running":0,"cpus_reserved":0,"memory_reserved":0},)"
    R"({"id":"r4ka0nq8m2x7hy1b5wdcz3tle","hostname":"worker1","cpus":15,"memory_bytes":25273040896,"tasks":2,"tasks_running":2,"cpus_reserved":0.25,"memory_reserved":33554432},)"
    R"({"id":"c9pv2jd6sw0e8fgk4uqyhm7ni","hostname":"worker2","cpus":15,"memory_bytes":25273040896,"tasks":0,"tasks_running":0,"cpus_reserved":0,"memory_reserved":0},)"
    R"({"id":"x3ub7lt1o5fz9ai2ecwg6rsk8","hostname":"worker3","cpus":15,"memory_bytes":25273040896,"tasks":0,"tasks_running":0,"cpus_reserved":0,"memory_reserved":0}])";

// The percentage comes as text because its digits are compared too. For 2 of 3, dividing first and
// then multiplying by 100 gives 66.66666666666666 in double arithmetic, while 200 / 3 gives
// 66.66666666666667. Passing the text pins the exact form down, where a number formatted here
// could differ in the last digit.
std::string health(int healthy, int total, const char* percentage) {
  return std::string(R"({"health_percentage":)") + percentage + R"(,"healthy_services":)" +
         std::to_string(healthy) + R"(,"total_services":)" + std::to_string(total) +
         R"(,"unhealthy_services":)" + std::to_string(total - healthy) + "}";
}

// Every key on the sample swarm, and what the agent receives for it.
const std::vector<std::pair<std::string, std::string>>& sampleValues() {
  // Built once, at the first call, and not deleted, so the returned reference stays valid until
  // the process ends. The first member of a pair is the text after "export " in the driver's
  // script: the key and, after a space, its parameter. A service is asked for by its key, its bare
  // name or its ID, so the table covers all three ways. A row added here is used by the plain test
  // and by the one that varies encodings and environment.
  static const auto* values = new std::vector<std::pair<std::string, std::string>>{
      {"swarm.services.discovery", kServicesLLD},
      {"swarm.service.replicas_desired shop_shop_web", "2"},
      {"swarm.service.replicas_desired agent", "1"},
      {"swarm.service.replicas_desired idle", "0"},
      {"swarm.service.replicas_running eizhxl3j2i73dn2uuth9cx24l", "2"},
      {"swarm.service.replicas_running ghost", "0"},
      {"swarm.service.restarts shop_worker", "4"},
      {"swarm.service.restarts flaky", "3"},
      {"swarm.service.restarts loner", "0"},
      {"swarm.service.tasks ghost", "5"},
      {"swarm.service.tasks idle", "0"},
      {"swarm.service.last_restart shop_shop_worker", "1797586068"},
      {"swarm.service.last_restart oneshot", "0"},
      {"swarm.stack.health shop", health(2, 2, "100")},
      // db_backup's task waits for an address on the full db_default.
      {"swarm.stack.health db", health(2, 3, "66.66666666666666")},
      // agent, idle, standalone_tool, loner, resv and crashfix run what they
      // should; flaky, ghost, oneshot, stuck and the job (no count) do not.
      {"swarm.stack.health standalone", health(6, 12, "50")},
      {"swarm.services.stats", kServicesStats},
      {"swarm.nodes.discovery", kNodesLLD},
      {"swarm.nodes.status", kNodesStatus},
      // node3 of the three managers is unreachable: no further loss is tolerated.
      {"swarm.managers.health",
       R"({"managers":3,"managers_reachable":2,"quorum":2,"failures_tolerated":0,)"
       R"("leader":"node1","local_is_leader":false,"nodes":6,"nodes_ready":4,"nodes_down":2})"},
      {"swarm.nodes.resources", kNodesResources},
      {"swarm.networks.usage", kNetworksUsage},
      {"swarm.node.local",
       R"({"node_id":"7kh2cmhwehlcxalvong6pqeie","node_addr":"127.0.0.1","state":"active","control_available":true,"error":"","remote_managers":3,"managers":3,"nodes":6,"cluster_id":"typu52ff5ma3zk6i1po0udn35","engine_version":"20.10.24+dfsg1"})"},
  };
  return *values;
}

// The left column of the table, in its order. Together with sampleLines it keeps the requests and
// the expected answers drawn from one place, so the two can't drift apart.
std::vector<std::string> sampleExports() {
  std::vector<std::string> exports;
  for (const auto& [request, value] : sampleValues()) exports.push_back(request);
  return exports;
}

// Builds the lines the driver prints for the whole table and sorts them as exportAll does, since
// the concurrent answers come in no fixed order. The request is repeated in front of each value,
// so an answer given to the wrong export is noticed although the order is lost.
std::vector<std::string> sampleLines() {
  std::vector<std::string> want;
  for (const auto& [request, value] : sampleValues()) want.push_back(request + " = " + value);
  return sorted(want);
}

// Asks for the whole table in a single run of one plugin process. swarm.stacks.discovery is not in
// the table, because the order inside its value may differ from run to run and the table is
// compared as exact text.
TEST_F(CollectorTest, EveryKeyOnTheSampleSwarm) {
  EXPECT_EQ(exportAll(sample(), sampleExports()), sampleLines());
}

TEST_F(CollectorTest, StackDiscoveryOnTheSampleSwarm) {
  const std::string line = exportLine(sample(), {"swarm.stacks.discovery"});
  const std::string prefix = "swarm.stacks.discovery = [";
  // These two assertions guard the cutting below. The first proves that the line holds the prefix
  // and so is not empty, which back() needs; the second proves that there is a closing bracket to
  // take off.
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  ASSERT_EQ(line.back(), ']') << line;
  // One entry per stack; their order is not part of the value.
  std::vector<std::string> entries;
  // What stands between the brackets. An empty list would give an empty body and then one empty
  // entry, which fails against the three expected stacks.
  const std::string body = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  // Cuts the list where one object ends and the next begins. Splitting at "},{" and not at each
  // brace matters, because the macro name {#STACK.NAME} has braces of its own.
  for (size_t start = 0;;) {
    const size_t comma = body.find("},{", start);
    // Despite its name, comma is the index of the closing brace, hence the + 1 to keep that brace.
    // The first of two entries such as {"{#STACK.NAME}":"db"} is 22 characters long: the brace is
    // found at 21, the entry is characters 0 to 21, and the next one starts at 23, after the
    // comma. Without a further match, npos as the length takes the rest.
    entries.push_back(body.substr(start, comma == std::string::npos ? comma : comma + 1 - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  const std::vector<std::string> want = {R"({"{#STACK.NAME}":"db"})", R"({"{#STACK.NAME}":"shop"})",
                                         R"({"{#STACK.NAME}":"standalone"})"};
  EXPECT_EQ(sorted(entries), want);
}

// A service whose name and stack carry what the escapers treat each in their
// own way: every text value's string in its Export Response frame is its text
// escaped once more as a whole, byte for byte, as a frame built in two passes
// carried it.
TEST_F(CollectorTest, HostileNamesLeaveInTheFrameAsTheirTextEscapedAgain) {
  // Works on a copy of the sample swarm in which the service agent gets a new name and a stack.
  // The rest of the swarm stays, so the values are still long lists with the odd service among
  // ordinary ones.
  std::string state = test_support::ReadFile(kSample);
  const std::string agent = R"("Name":"agent","Labels":{})";
  const size_t at = state.find(agent);
  // Has to be fatal: with npos the replace below would throw. It fails when the sample file writes
  // this service in another way, for instance with other spacing, as the search is for exact text.
  ASSERT_NE(at, std::string::npos);
  state.replace(at, agent.size(),
                R"("Name":"<a&b> \"q\" \\ \u0001\t\u2028\u2029 caf\u00e9",)"
                R"("Labels":{"com.docker.stack.namespace":"st<&>ck\"\\"})");
  const std::string file = dir_ + "/hostile-swarm.json";
  ASSERT_TRUE(test_support::WriteFile(file, state));

  // The engine is described by hand, since sample() would serve the unchanged file. A wait follows
  // each export here, unlike in exportAll: the answers then come in the order of the requests, and
  // values[0] to values[3] can be told apart by position. Without --print-values the driver prints
  // the frames themselves, which are what this test is about.
  Result r = drive(Engine{true, {"--state", file}},
                   {kPlugin, "--", "register 6.4.0", "wait 1", "start",
                    "export swarm.services.discovery", "wait 1", "export swarm.stacks.discovery",
                    "wait 1", "export swarm.services.stats", "wait 1",
                    "export swarm.stack.health 'st<&>ck\"\\'", "wait 1", "terminate",
                    "expectexit"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The text between the id and the value of an Export Response. Searching for it with the type in
  // front passes over the trace frames, which have another type, and over answers that carry an
  // error.
  const std::string head = R"(,"type":7,"value":)";
  std::vector<std::string> values;
  for (const std::string& line : lines(r.out)) {
    const size_t v = line.find(head);
    if (line.rfind("{\"id\":", 0) != 0 || v == std::string::npos) continue;
    // Takes the value with its quotes: from the end of head up to the frame's last brace, which is
    // the 1 that is subtracted.
    const std::string value = line.substr(v + head.size(), line.size() - v - head.size() - 1);
    SCOPED_TRACE(value.substr(0, 80));
    // Takes off the frame's layer of escaping. What is left is the JSON text as the handler made
    // it, with its own escapes still in place.
    const std::string text = jsonString(value);
    std::string twice;
    sdk::text::AppendJsonString(twice, text);
    EXPECT_EQ(value, twice);
    values.push_back(text);
  }
  // One value for each of the four exports. It is fatal because the lines below index the list,
  // and because an answer with an error adds no value and would shift the positions.
  ASSERT_EQ(values.size(), 4u) << r.out;
  const std::string name =
      R"(\u003ca\u0026b\u003e \"q\" \\ \u0001\t\u2028\u2029 caf)" "\xc3\xa9";
  const std::string stackText = R"(st\u003c\u0026\u003eck\"\\)";
  EXPECT_NE(values[0].find(R"("{#SERVICE.NAME}":")" + name + "\""), std::string::npos) << values[0];
  EXPECT_NE(values[1].find(R"({"{#STACK.NAME}":")" + stackText + "\"}"), std::string::npos)
      << values[1];
  // The key joins stack and name with an underscore, so both hostile texts have to come through
  // escaped within one string.
  EXPECT_NE(values[2].find(R"("key":")" + stackText + "_" + name + "\""), std::string::npos)
      << values[2];
  // Also shows that the stack is found by its real name: the script passes it unescaped in single
  // quotes, and the plugin matches it with the label decoded from the engine's JSON. Its only
  // service is agent, hence 1 of 1.
  EXPECT_EQ(values[3], R"({"health_percentage":100,"healthy_services":1,"total_services":1,)"
                       R"("unhealthy_services":0})");
}

TEST_F(CollectorTest, HandlerErrorsAsTheAgentReceivesThem) {
  // Covers too many parameters, too few, and names that don't exist. The '' in the second entry is
  // one empty parameter, not none, so discovery refuses it. "web" is only the end of the name
  // shop_web and "Shop" differs from the stack in case, so neither may match.
  const std::vector<std::string> exports = {
      "swarm.foo",
      "swarm.services.discovery ''",
      "swarm.stacks.discovery x",
      "swarm.service.replicas_desired",
      "swarm.service.replicas_running a b",
      "swarm.service.restarts",
      "swarm.service.tasks",
      "swarm.service.last_restart",
      "swarm.stack.health",
      "swarm.service.tasks nosuch",
      "swarm.service.replicas_desired ''",
      "swarm.stack.health web",
      "swarm.stack.health Shop",
  };
  // An unknown key is answered without "Failed to execute handler: ", which belongs to errors that
  // a handler returned. With an empty service name the message ends in "not found:." with no space
  // before the full stop. The list may be in any order here, as both sides are sorted before they
  // are compared.
  const std::vector<std::string> want = sorted({
      "swarm.foo error: Unknown metric swarm.foo.",
      "swarm.services.discovery '' error: Failed to execute handler: expected no parameters for "
      "service discovery.",
      "swarm.stacks.discovery x error: Failed to execute handler: expected no parameters for "
      "stack discovery.",
      "swarm.service.replicas_desired error: Failed to execute handler: expected 1 parameter for "
      "desired replicas.",
      "swarm.service.replicas_running a b error: Failed to execute handler: expected 1 parameter "
      "for running tasks.",
      "swarm.service.restarts error: Failed to execute handler: expected 1 parameter for service "
      "restarts.",
      "swarm.service.tasks error: Failed to execute handler: expected 1 parameter for service "
      "task count.",
      "swarm.service.last_restart error: Failed to execute handler: expected 1 parameter for "
      "service last restart.",
      "swarm.stack.health error: Failed to execute handler: expected 1 parameter for stack "
      "health.",
      "swarm.service.tasks nosuch error: Failed to execute handler: service not found: nosuch.",
      "swarm.service.replicas_desired '' error: Failed to execute handler: service not found:.",
      "swarm.stack.health web error: Failed to execute handler: stack not found: web.",
      "swarm.stack.health Shop error: Failed to execute handler: stack not found: Shop.",
  });
  EXPECT_EQ(exportAll(sample(), exports), want);
}

TEST_F(CollectorTest, EngineMissing) {
  // The key asks for tasks, yet the URL in the message is the one for services: the service is
  // looked up first, and that is where the missing socket shows. The error names the method, the
  // URL, the socket and the failed step.
  EXPECT_EQ(exportLine(Engine{false, {}}, {"swarm.service.tasks", "loner"}),
            "swarm.service.tasks loner error: Failed to execute handler: cannot fetch data: GET "
            "http://localhost/v1.41/services via unix socket /var/run/docker.sock: connect: no "
            "such file or directory.");
}

TEST_F(CollectorTest, EngineErrorStatusesAndBrokenAnswers) {
  struct Case {
    const char* fault;
    // A std::string and not a char pointer like fault, because the expected text of the long-body
    // case is put together at run time.
    std::string want;  // after "swarm.services.discovery error: "
  };
  // The order of the checks can be read from these cases. A status other than 200 is an error,
  // whatever the body; a non-empty message in it becomes the error text, and without one the
  // status, the request and the body are named. Only a 200 gets as far as the JSON parser. In the
  // long case "trouble" takes 7 bytes and 65529 spaces follow, which makes the 65536 bytes that
  // are kept before the note about the cut.
  const Case cases[] = {
      {R"(path=/v1.41/services,status=404,body={"message":"page not found"})",
       "Failed to execute handler: page not found."},
      {R"(path=/v1.41/services,status=503,body={"message":"This node is not a swarm manager. Use \"docker swarm init\" or \"docker swarm join\" to connect this node to swarm and try again."})",
       "Failed to execute handler: This node is not a swarm manager. Use \"docker swarm init\" "
       "or \"docker swarm join\" to connect this node to swarm and try again."},
      // Refusals without a message of the Engine's name the status and the request.
      {"path=/v1.41/services,status=500,body=internal trouble",
       "Failed to execute handler: cannot fetch data: GET http://localhost/v1.41/services via "
       "unix socket /var/run/docker.sock: Engine answered status 500 with no message: internal "
       "trouble."},
      {"path=/v1.41/services,status=500,body={}",
       "Failed to execute handler: cannot fetch data: GET http://localhost/v1.41/services via "
       "unix socket /var/run/docker.sock: Engine answered status 500 with no message: {}."},
      {R"(path=/v1.41/services,status=500,body={"message":""})",
       "Failed to execute handler: cannot fetch data: GET http://localhost/v1.41/services via "
       "unix socket /var/run/docker.sock: Engine answered status 500 with no message: "
       "{\"message\":\"\"}."},
      {R"(path=/v1.41/services,status=502,body={"error":"bad gateway"})",
       "Failed to execute handler: cannot fetch data: GET http://localhost/v1.41/services via "
       "unix socket /var/run/docker.sock: Engine answered status 502 with no message: "
       "{\"error\":\"bad gateway\"}."},
      {"path=/v1.41/services,status=404,body=",
       "Failed to execute handler: cannot fetch data: GET http://localhost/v1.41/services via "
       "unix socket /var/run/docker.sock: Engine answered status 404 with no message."},
      {"path=/v1.41/services,status=204,body=",
       "Failed to execute handler: cannot fetch data: GET http://localhost/v1.41/services via "
       "unix socket /var/run/docker.sock: Engine answered status 204 with no message."},
      {"path=/v1.41/services,status=302,body=",
       "Failed to execute handler: cannot fetch data: GET http://localhost/v1.41/services via "
       "unix socket /var/run/docker.sock: Engine answered status 302 with no message."},
      // A long error body is cut, not sent to the agent whole.
      {"path=/v1.41/services,status=500,size=100000000,body=trouble",
       "Failed to execute handler: cannot fetch data: GET http://localhost/v1.41/services via "
       "unix socket /var/run/docker.sock: Engine answered status 500 with no message: trouble" +
           std::string(65536 - 7, ' ') +
           "... (cut at 65536 bytes)."},
      // Only 200 is success, even among the 2xx codes.
      {R"(path=/v1.41/services,status=201,body={"message":"created elsewhere"})",
       "Failed to execute handler: created elsewhere."},
      {"path=/v1.41/services,body=not json",
       "Failed to execute handler: cannot unmarshal JSON: json: invalid JSON: Problem while "
       "parsing an atom starting with the letter 'n'."},
      {R"(path=/v1.41/services,body=[{"ID":5}])",
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal number 5 into "
       "field ID of type string."},
      {"path=/v1.41/services,action=close-mid-body",
       "Failed to execute handler: cannot fetch data: GET http://localhost/v1.41/services via "
       "unix socket /var/run/docker.sock: read: connection closed before the end of the body."},
  };
  // Each case gets an engine and a plugin of its own through exportLine, so one fault can't
  // influence the next. The trace prints the fault, which is the only sign of which case failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(exportLine(withFaults({c.fault}), {"swarm.services.discovery"}),
              std::string("swarm.services.discovery error: ") + c.want);
  }
}

TEST_F(CollectorTest, TasksFailingForOneServiceOnly) {
  // The faults match on the service, so the service list and the other services' tasks are served
  // normally. loner gets an error status, while shop_web gets a 200 whose body is an object where
  // a list is expected: one failure comes from the status, the other from decoding.
  const Engine engine =
      withFaults({R"(path=/v1.41/tasks,service=loner,status=500,body={"message":"boom"})",
                  R"(path=/v1.41/tasks,service=shop_web,body={"x":1})"});
  // The same failure shows in two ways: a key about the service itself returns the error, whereas
  // the stack's health counts the service as unhealthy. standalone goes from 6 to 5 healthy of 12,
  // or 41.66666666666667 percent, and shop from 2 to 1 of 2, or 50.
  const std::vector<std::string> want = sorted({
      "swarm.service.replicas_running loner error: Failed to execute handler: boom.",
      "swarm.service.restarts shop_web error: Failed to execute handler: cannot unmarshal JSON: "
      "json: cannot unmarshal object into a list of type Task.",
      "swarm.service.replicas_running agent = 1",
      // loner now counts as unhealthy; the stack still has a value.
      "swarm.stack.health standalone = " + health(5, 12, "41.66666666666667"),
      "swarm.stack.health shop = " + health(1, 2, "50"),
  });
  // All five go to one plugin process at the same time, so the test also shows that the error of
  // one export doesn't spill into the value for agent.
  EXPECT_EQ(
      exportAll(engine, {"swarm.service.replicas_running loner", "swarm.service.restarts shop_web",
                         "swarm.service.replicas_running agent", "swarm.stack.health standalone",
                         "swarm.stack.health shop"}),
      want);
}

TEST_F(CollectorTest, AnswerEncodingsAndEnvironment) {
  struct Case {
    const char* name;
    Engine engine;
    // Options for the driver, among them variables for the plugin's environment. They have to come
    // before the plugin's path on the command line.
    std::vector<std::string> driverOptions;
  };
  // None of these settings may change a value, so there is no expected result per case: all are
  // measured against sampleLines. The two encodings are set for services and tasks alike. Both
  // spellings of the proxy variables are given, lower and upper case, since HTTP clients differ in
  // which they read.
  const std::vector<Case> cases = {
      {"chunked",
       withFaults({"path=/v1.41/services,encoding=chunked", "path=/v1.41/tasks,encoding=chunked"}),
       {}},
      {"sized",
       withFaults({"path=/v1.41/services,encoding=sized", "path=/v1.41/tasks,encoding=sized"}),
       {}},
      // Proxy settings must not take the Engine requests anywhere else.
      {"proxy variables",
       sample(),
       {"--env=http_proxy=http://127.0.0.1:9", "--env=HTTP_PROXY=http://127.0.0.1:9",
        "--env=all_proxy=socks5://127.0.0.1:9", "--env=ALL_PROXY=socks5://127.0.0.1:9",
        "--env=no_proxy=", "--env=NO_PROXY="}},
      // An Engine of the 29 line refuses the v1.41 prefix; the values stay.
      {"engine 29", sample({"--engine", "29"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same script as in exportAll, written out because that helper has no place for driver
    // options.
    std::vector<std::string> args = c.driverOptions;
    args.insert(args.end(), {"--print-values", kPlugin, "--", "register 6.4.0", "wait 1", "start"});
    for (const std::string& e : sampleExports()) args.push_back("export " + e);
    // As in exportAll, terminate may only follow once all answers are in, so the count is taken
    // from the same list as the exports above.
    args.push_back("wait " + std::to_string(sampleExports().size()));
    args.insert(args.end(), {"terminate", "expectexit"});
    Result r = drive(c.engine, args);
    EXPECT_EQ(r.status, 0) << r.err;
    // A single missing, changed or repeated answer makes the two sorted lists differ. A request
    // that ended up at a proxy would show here as an error line in place of its value.
    EXPECT_EQ(sorted(lines(r.out)), sampleLines());
  }
}

// Used by usage() with printf rules. It has three %s, all for the program's name, so a change in
// their number has to be matched by the arguments there.
const char kUsageFormat[] =
    "DockerSwarm plugin for Orvane agent 2\n\nUsage of \"%s\"\n    %s -h\n    %s -V\n\nOptions:\n"
    "  -h --help                               Display this help message\n"
    "  -V --version                            Print program version and exit\n";

std::string usage(const std::string& name) {
  // Large enough for the text with the short names used here. snprintf cuts what doesn't fit and
  // still ends it with a NUL, so too long a name would show as a failed comparison and not as an
  // overrun.
  char buf[1024];
  std::snprintf(buf, sizeof buf, kUsageFormat, name.c_str(), name.c_str(), name.c_str());
  return buf;
}

TEST_F(CollectorTest, StartedByHandWithoutArguments) {
  const std::string log = dir_ + "/engine.log";
  // --no-socket-arg keeps the driver from passing its socket path, so the plugin really starts
  // without arguments. No agent link comes about, and the script can only wait for the exit. An
  // engine is running and keeps a log, which is what lets the last check tell that it was not
  // asked for anything.
  Result r = drive(sample({"--log", log}), {"--no-socket-arg", kPlugin, "--", "expectexit"});
  ASSERT_EQ(r.status, 0) << r.err;
  PluginEnd end = pluginEnd(r.out);
  EXPECT_EQ(end.exit, "code 0");
  // The name in the usage text is the last part of the path, without the directories. Asking for
  // help this way is not an error: the exit code is 0 and standard error stays empty.
  EXPECT_EQ(end.out, usage("docker-swarm-plugin"));
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(test_support::ReadFile(log), "");  // no Engine request
}

TEST_F(CollectorTest, UsageShowsThePathItWasStartedThrough) {
  const std::string link = dir_ + "/swarm";
  // A relative target would be looked up from the link's own directory, so kPlugin has to be an
  // absolute path. This overload throws on failure, which GoogleTest reports as a failed test.
  std::filesystem::create_symlink(kPlugin, link);
  Result r = drive(Engine{false, {}}, {"--no-socket-arg", link, "--", "expectexit"});
  ASSERT_EQ(r.status, 0) << r.err;
  PluginEnd end = pluginEnd(r.out);
  EXPECT_EQ(end.exit, "code 0");
  // The name comes from the path used for the start, not from the file behind it: through the link
  // it is "swarm", although the executable is called docker-swarm-plugin.
  EXPECT_EQ(end.out, usage("swarm"));
}

TEST_F(CollectorTest, VersionBlock) {
  // --arg hands one argument on to the plugin; the = form keeps the driver from taking -V for an
  // option of its own. No engine is needed, as the version is printed without one.
  Result r = drive(Engine{false, {}}, {"--no-socket-arg", "--arg=-V", kPlugin, "--", "expectexit"});
  ASSERT_EQ(r.status, 0) << r.err;
  PluginEnd end = pluginEnd(r.out);
  EXPECT_EQ(end.exit, "code 0");
  EXPECT_EQ(end.err, "");
  const std::vector<std::string> got = lines(end.out);
  // Fatal, because the lines below read got[0] and got[1] and would go out of bounds on a shorter
  // output.
  ASSERT_GE(got.size(), 4u) << end.out;
  EXPECT_EQ(got[0], "Orvane DockerSwarm plugin");
  // The toolchain's own version text follows "built with ".
  const std::string version = "Version " + std::string(swarm::plugin::kVersion) + ", built with ";
  // Only the start of this line can be fixed, since the compiler's text depends on the build. The
  // next check makes sure that something does follow, so an empty toolchain text would fail.
  EXPECT_EQ(got[1].rfind(version, 0), 0u) << got[1];
  EXPECT_GT(got[1].size(), version.size());
  // The notice is the LICENSE file, byte for byte.
  const std::string license = test_support::ReadFile(std::string(ORV_SOURCE_DIR) + "/LICENSE");
  const std::string rest = "Protocol version 6.4.0\n\n" + license + "\n";
  // The 2 stands for the newlines after the first two lines, so the comparison starts at "Protocol
  // version". It runs to the end of the output, which rules out text after the notice apart from
  // the one extra newline in rest.
  EXPECT_EQ(end.out.substr(got[0].size() + got[1].size() + 2), rest);
}

TEST_F(CollectorTest, MalformedFlagEndsWithTheParserError) {
  // The parser reports the line itself; the entry then ends with that same
  // error, unwrapped.
  Result r = drive(Engine{false, {}}, {"--no-socket-arg", "--arg=-x", kPlugin, "--", "expectexit"});
  // This is the driver's status, not the plugin's: 0 here means that the script went through,
  // expectexit included. The plugin's own code is 2 and is checked from the report.
  ASSERT_EQ(r.status, 0) << r.err;
  PluginEnd end = pluginEnd(r.out);
  EXPECT_EQ(end.exit, "code 2");
  // The usage text goes to standard output even in this failing case, while the error goes to
  // standard error. A script reading only one of the two streams sees only that part.
  EXPECT_EQ(end.out, usage("docker-swarm-plugin"));
  EXPECT_EQ(end.err, "flag provided but not defined: -x\nflag provided but not defined: -x\n");
}

TEST_F(CollectorTest, AgentSocketThatDoesNotExist) {
  // Replaces the socket path that the driver would pass with one where nothing listens. The path
  // lies in the test's own directory, so no other run can create it by chance.
  Result r =
      drive(sample(), {"--socket-path=" + dir_ + "/absent.sock", kPlugin, "--", "expectexit"});
  // The driver's status is not looked at here. If it had printed no report, exit would be empty
  // and the comparison with "code 2" would fail all the same.
  PluginEnd end = pluginEnd(r.out);
  EXPECT_EQ(end.exit, "code 2");
  EXPECT_EQ(end.err,
            "Failed to execute plugin handler: failed to set connection: timeout occurred after "
            "3.00 seconds while trying to create a connection: timeout occurred.\n");
}

TEST_F(CollectorTest, SecondArgumentNotABoolean) {
  const std::string log = dir_ + "/engine.log";
  // The driver passes "yes" as the second argument, after the socket path. The expected message
  // calls it the third parameter, which fits when the program's own name is counted as the first.
  Result r = drive(sample({"--log", log}), {"--start-bool=yes", kPlugin, "--", "expectexit"});
  PluginEnd end = pluginEnd(r.out);
  EXPECT_EQ(end.exit, "code 2");
  EXPECT_EQ(end.err,
            "Failed to create new handler: failed to parse third parameter: parsing \"yes\" as "
            "boolean: invalid syntax.\n");
  // front() is safe to write here although the list should be empty: GoogleTest evaluates the
  // streamed part only when the check has failed, and then there is at least one frame.
  EXPECT_TRUE(end.frames.empty()) << end.frames.front();
  // The engine was running and would have logged a request, so an empty log shows that the plugin
  // gave up before it turned to the engine.
  EXPECT_EQ(test_support::ReadFile(log), "");
}

TEST_F(CollectorTest, TerminateAbandonsARunningExport) {
  const std::string log = dir_ + "/engine.log";
  // The engine holds the service list back for 8 seconds, so the export is still waiting when
  // terminate is sent. The waitlog step makes sure that the plugin has taken up the export first;
  // without it the test couldn't tell an abandoned export from one that had not begun. The
  // driver's own limit of 20 seconds is longer than the delay, so a plugin that waited for the
  // export would be seen answering it and not just time out.
  Result r = drive(withFaults({"path=/v1.41/services,delay=8000"}),
                   {"-t", "20000", kPlugin, "--", "register 6.4.0", "wait 1", "start",
                    "export swarm.services.discovery", "waitlog executed Export Request",
                    "terminate", "expectexit"});
  ASSERT_EQ(r.status, 0) << r.err;
  PluginEnd end = pluginEnd(r.out);
  EXPECT_EQ(end.exit, "code 0");
  EXPECT_EQ(end.err, "");
  // Type 7 marks an Export Response, as a value or as an error. Neither may come, so an abandoned
  // export is not reported as failed either: the agent simply gets no answer for it.
  for (const std::string& frame : end.frames) {
    EXPECT_EQ(frame.find(R"("type":7)"), std::string::npos) << "export answered: " << frame;
  }
  // The Stop of the plugin ran, so the Terminate Request was served.
  EXPECT_NE(std::find(end.frames.begin(), end.frames.end(),
                      R"({"id":0,"type":1,"severity":0,"message":"DockerSwarm plugin stopped"})"),
            end.frames.end());
}

}  // namespace
