/*
 * Turns the command line into Options and a list of script commands. ParseArgs consumes options up
 * to the first word that is not one, takes that word as the program and lets the rest decide where
 * the script comes from. A script on the command line is parsed at once; for a file or standard
 * input only the choice is recorded, and ReadScript has to run afterwards to fill o->script. On an
 * error the Options may be partly filled.
 */
#include "tools/agent_driver/options.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>

#include "sdk/plugin/comms/protocol.h"
#include "sdk/text/errno_text.h"

namespace agent_driver {
namespace {

namespace comms = sdk::comms;

// The whole text has to be a number: "12ms" fails because parsing stops at the m, and "", "+5" and
// values beyond int64_t fail too. *v may already be overwritten on failure, as with the 12 here.
bool parseInt(std::string_view s, int64_t* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::vector<Command> OneLineScript(const std::string& key, const std::vector<std::string>& params) {
  std::vector<Command> script;
  // The returned reference points into script and is valid only until the next add, since
  // push_back may move the elements. That is why e is filled before the following wait is added.
  auto add = [&](Op op, std::string source) -> Command& {
    Command c;
    c.op = op;
    c.source = std::move(source);
    script.push_back(std::move(c));
    return script.back();
  };
  add(Op::kRegister, "register " + std::string(comms::kProtocolVersion)).text =
      std::string(comms::kProtocolVersion);
  add(Op::kWait, "wait 1").number = 1;
  add(Op::kStart, "start");
  Command& e = add(Op::kExport, "export " + key);
  e.key = key;
  e.params = params;
  add(Op::kWait, "wait 1").number = 1;
  add(Op::kTerminate, "terminate");
  add(Op::kExpectExit, "expectexit");
  return script;
}

errs::Error ParseArgs(const std::vector<std::string>& args, Options* o) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string name = a;
    std::optional<std::string> value;
    // Only long options split, and at the first '=': --env=A=b=c gives the name --env and the
    // value A=b=c, while -t=5 stays whole and is rejected as unknown.
    size_t eq = a.find('=');
    if (a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    // Without an attached value this takes the next word, even one starting with a dash, and moves
    // the loop's i past it. An attached empty value counts as given, so --start-bool= yields "".
    auto takeValue = [&]() -> errs::Error {
      if (value) return nullptr;
      if (i + 1 >= args.size()) return errs::Errorf("option %s needs a value", name);
      value = args[++i];
      return nullptr;
    };
    auto number = [&](int64_t min, int64_t* out) -> errs::Error {
      ORV_RETURN_IF_ERROR(takeValue());
      if (!parseInt(*value, out) || *out < min) {
        return errs::Errorf("option %s: bad number %q", name, *value);
      }
      return nullptr;
    };
    auto flag = [&](bool* out) -> errs::Error {
      if (value) return errs::Errorf("option %s takes no value", name);
      *out = true;
      return nullptr;
    };
    errs::Error err;
    if (name == "-h" || name == "--help") {
      err = flag(&o->help);
      if (!err) return nullptr;
    } else if (name == "-v" || name == "--verbose") {
      err = flag(&o->verbose);
    } else if (name == "--print-values") {
      err = flag(&o->printValues);
    } else if (name == "--no-socket-arg") {
      // flag can only store true, so it writes to a throwaway variable and socketArg is cleared
      // separately.
      bool none = false;
      err = flag(&none);
      o->socketArg = false;
    } else if (name == "-t" || name == "--timeout") {
      err = number(1, &o->timeoutMs);
    } else if (name == "--export-timeout") {
      err = number(std::numeric_limits<int64_t>::min(), &o->exportTimeout);
    } else if (name == "--socket-delay") {
      err = number(0, &o->socketDelayMs);
    } else if (name == "--start-bool") {
      if (!(err = takeValue())) o->startBool = *value;
    } else if (name == "--arg") {
      if (!(err = takeValue())) o->extraArgs.push_back(*value);
    } else if (name == "--socket-path") {
      if (!(err = takeValue())) o->socketPath = *value;
    } else if (name == "--script") {
      if (!(err = takeValue())) o->scriptFile = *value;
    } else if (name == "--env") {
      if (!(err = takeValue())) {
        // The first '=' ends the name, and a name may not be empty. "A=" is accepted and sets an
        // empty value, which differs from the nullopt that --unsetenv stores.
        size_t at = value->find('=');
        if (at == std::string::npos || at == 0) {
          err = errs::Errorf("option --env: %q is not NAME=VALUE", *value);
        } else {
          o->env.emplace_back(value->substr(0, at), value->substr(at + 1));
        }
      }
    } else if (name == "--unsetenv") {
      if (!(err = takeValue())) o->env.emplace_back(*value, std::nullopt);
    } else {
      err = errs::Errorf("unknown option %q", a);
    }
    if (err) return err;
  }
  if (i >= args.size()) return errs::New("no PROGRAM given");
  o->program = args[i++];
  if (i == args.size()) {
    o->scriptFromStdin = !o->scriptFile.has_value();
    return nullptr;
  }
  if (o->scriptFile)
    return errs::New("--script and a script on the command line exclude each other");
  if (args[i] == "export") {
    if (i + 1 >= args.size()) return errs::New("export needs a KEY");
    o->oneLine = true;
    o->printValues = true;
    // i + 1 was checked to be in range, so begin() + i + 2 is at most end(); a key without
    // parameters gives an empty vector.
    o->script =
        OneLineScript(args[i + 1], std::vector<std::string>(args.begin() + i + 2, args.end()));
    return nullptr;
  }
  if (args[i] != "--") {
    return errs::Errorf("unexpected argument %q after PROGRAM (script lines follow --)", args[i]);
  }
  std::string script;
  for (++i; i < args.size(); ++i) script += args[i] + "\n";
  return ParseScript(script, &o->script);
}

errs::Error ReadScript(Options* o) {
  if (o->scriptFile) {
    std::ifstream in(*o->scriptFile, std::ios::binary);
    if (!in) return errs::Errorf("cannot read %s: %s", *o->scriptFile, sdk::text::ErrnoText(errno));
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseScript(script, &o->script);
  }
  if (o->scriptFromStdin) {
    std::string script((std::istreambuf_iterator<char>(std::cin)),
                       std::istreambuf_iterator<char>());
    return ParseScript(script, &o->script);
  }
  return nullptr;
}

}  // namespace agent_driver
