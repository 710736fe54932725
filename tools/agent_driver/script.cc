/*
 * Turns script text into Command records, and those into the bytes of request frames. ParseScript
 * cuts the text into lines and hands each to ParseLine, which looks the first word up in kOps and
 * lets that command's case read the rest, as quoted words or verbatim. EncodeCommand later takes
 * one Command at a time and draws ids and the export timeout from the caller's RequestState, so
 * commands must be encoded in script order. Parsing shortens string_views from the front; what a
 * Command keeps is copied into its own strings.
 */
#include "tools/agent_driver/script.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstring>
#include <limits>

#include "sdk/plugin/comms/protocol.h"

namespace agent_driver {
namespace {

// '\r' counts as a blank, so a script with CRLF line ends parses like any other.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads one word from the front of *s (which starts with a non-blank) and
// leaves *s after it.
errs::Error nextWord(std::string_view* s, std::string* word) {
  // The word may stay empty: '' adds no characters and still counts as a word.
  word->clear();
  size_t i = 0;
  // A blank ends the word only out here; the quote branches run past blanks. Each piece is
  // appended to the same word, so pre'fix 'post gives "prefix post".
  while (i < s->size() && !isBlank((*s)[i])) {
    char c = (*s)[i];
    if (c == '\'') {
      size_t end = s->find('\'', i + 1);
      if (end == std::string_view::npos) return errs::New("unterminated ' quote");
      word->append(s->substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= s->size()) return errs::New("unterminated \" quote");
        char d = (*s)[i];
        if (d == '"') break;
        // A backslash is dropped only before a double quote or another backslash. Elsewhere it is
        // kept, so \n inside quotes gives two characters, a backslash and an n.
        if (d == '\\' && i + 1 < s->size() && ((*s)[i + 1] == '"' || (*s)[i + 1] == '\\')) ++i;
        word->push_back((*s)[i]);
        ++i;
      }
      ++i;
    } else {
      word->push_back(c);
      ++i;
    }
  }
  // Reached only on success: after an unterminated quote *s still starts at the bad word.
  s->remove_prefix(i);
  return nullptr;
}

// Splits off up to max words (all when max is 0) and leaves the rest in *s.
errs::Error takeWords(std::string_view* s, size_t max, std::vector<std::string>* out) {
  *s = trimLeft(*s);
  // max limits the size of the whole vector, words already in *out included, so callers with a
  // limit pass an empty one.
  while (!s->empty() && (max == 0 || out->size() < max)) {
    std::string w;
    ORV_RETURN_IF_ERROR(nextWord(s, &w));
    out->push_back(std::move(w));
    *s = trimLeft(*s);
  }
  return nullptr;
}

// True only when all of s is the number. from_chars stops at the first character that does not
// fit, so for "2x" p points at the x and the result is false. An empty s, a leading '+' and a
// value too big for T fail too.
template <typename T>
bool parseNumber(std::string_view s, T* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Both bounds are inclusive. *v may already hold the rejected value when an error comes back.
errs::Error parseCount(const std::string& name, const std::string& word, int64_t min, int64_t max,
                       int64_t* v) {
  if (!parseNumber(word, v) || *v < min || *v > max) {
    return errs::Errorf("%s: bad number %q", name, word);
  }
  return nullptr;
}

// Joins digits in pairs: half is -1 between bytes and otherwise holds the high digit. For "80"
// half becomes 8, then 8 * 16 + 0 = 128 is stored and half is -1 again. Blanks are skipped even
// inside a pair.
errs::Error parseHex(std::string_view s, std::string* out) {
  int half = -1;
  for (char c : s) {
    if (isBlank(c)) continue;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return errs::Errorf("raw: %q is not a hex digit", std::string(1, c));
    }
    if (half < 0) {
      half = d;
    } else {
      out->push_back(static_cast<char>(half * 16 + d));
      half = -1;
    }
  }
  // A high digit is left without its partner: in "123" the 12 made a byte and the 3 remains.
  if (half >= 0) return errs::New("raw: odd number of hex digits");
  if (out->empty()) return errs::New("raw: no bytes given");
  return nullptr;
}

struct OpName {
  std::string_view name;
  Op op;
};

constexpr OpName kOps[] = {
    {"register", Op::kRegister},
    {"start", Op::kStart},
    {"export", Op::kExport},
    {"burst", Op::kBurst},
    {"validate", Op::kValidate},
    {"configure", Op::kConfigure},
    {"terminate", Op::kTerminate},
    {"raw", Op::kRaw},
    {"json", Op::kJson},
    {"id", Op::kId},
    {"timeout", Op::kTimeout},
    {"wait", Op::kWait},
    {"waitframes", Op::kWaitFrames},
    {"waitlog", Op::kWaitLog},
    {"waitfile", Op::kWaitFile},
    {"sleep", Op::kSleep},
    {"close", Op::kClose},
    {"closemid", Op::kCloseMid},
    {"signal", Op::kSignal},
    {"expectexit", Op::kExpectExit},
};

constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

void appendUint(std::string& out, uint64_t v) { out += std::to_string(v); }

}  // namespace

// Session::Execute waits for the plugin to connect before it runs a command for which this is
// true.
bool NeedsConnection(Op op) {
  switch (op) {
    case Op::kId:
    case Op::kTimeout:
    case Op::kSleep:
    case Op::kWaitFile:
    case Op::kSignal:
    case Op::kExpectExit:
      return false;
    default:
      return true;
  }
}

errs::Error SplitWords(std::string_view s, std::vector<std::string>* words) {
  return takeWords(&s, 0, words);
}

errs::Error ParseLine(std::string_view line, std::optional<Command>* out) {
  // Emptied first, so that after an error the caller does not find the command of an earlier line.
  out->reset();
  // Trimmed once for all commands: source and the verbatim texts have no blanks at their ends,
  // while those inside stay as written.
  std::string_view rest = trimRight(trimLeft(line));
  if (rest.empty() || rest.front() == '#') return nullptr;

  Command c;
  c.source = std::string(rest);
  std::vector<std::string> head;
  // rest starts with a non-blank here, so this gives exactly one word or an error, and head[0]
  // exists.
  ORV_RETURN_IF_ERROR(takeWords(&rest, 1, &head));
  const std::string& name = head[0];
  const OpName* found = nullptr;
  for (const auto& o : kOps) {
    if (o.name == name) found = &o;
  }
  if (found == nullptr) return errs::Errorf("unknown command %q", name);
  c.op = found->op;

  // Commands ending in raw text take the line's rest verbatim.
  auto arity = [&](size_t min, size_t max, std::vector<std::string>* w) -> errs::Error {
    // Reads all that is left of the line as words, so it must not be used for commands that take
    // verbatim text.
    if (auto err = takeWords(&rest, 0, w)) return errs::Wrap(err, name);
    if (w->size() < min || w->size() > max) {
      if (min == max) return errs::Errorf("%s takes %d argument(s), got %d", name, min, w->size());
      if (w->size() < min) return errs::Errorf("%s needs at least %d argument(s)", name, min);
      return errs::Errorf("%s takes at most %d argument(s), got %d", name, max, w->size());
    }
    return nullptr;
  };
  std::vector<std::string> w;
  switch (c.op) {
    case Op::kRegister:
      ORV_RETURN_IF_ERROR(arity(0, 1, &w));
      // No word and "-" both leave text unset, so no version is sent; '' sets it to the empty
      // string, which is sent.
      if (!w.empty() && w[0] != "-") c.text = w[0];
      break;
    case Op::kStart:
    case Op::kTerminate:
    case Op::kClose:
    case Op::kCloseMid:
    case Op::kExpectExit:
      ORV_RETURN_IF_ERROR(arity(0, 0, &w));
      break;
    case Op::kExport:
      // SIZE_MAX stands for no upper limit.
      ORV_RETURN_IF_ERROR(arity(1, SIZE_MAX, &w));
      c.key = w[0];
      c.params.assign(w.begin() + 1, w.end());
      break;
    case Op::kBurst:
      ORV_RETURN_IF_ERROR(arity(2, SIZE_MAX, &w));
      ORV_RETURN_IF_ERROR(parseCount(name, w[0], 1, 10'000'000, &c.number));
      c.key = w[1];
      c.params.assign(w.begin() + 2, w.end());
      break;
    case Op::kValidate:
      if (!rest.empty()) c.text = std::string(rest);
      break;
    case Op::kConfigure: {
      // GLOBAL is JSON, whose double quotes must stay: it is taken as it is up
      // to the next blank, or between single quotes when it holds blanks.
      rest = trimLeft(rest);
      if (rest.empty()) return errs::New("configure needs GLOBAL (a JSON value or -)");
      size_t end;
      if (rest.front() == '\'') {
        end = rest.find('\'', 1);
        if (end == std::string_view::npos) return errs::New("configure: unterminated ' quote");
        c.global = std::string(rest.substr(1, end - 1));
        // Steps over the closing quote, so that the private options begin after it.
        ++end;
      } else {
        // find_first_of gives npos when GLOBAL ends the line; min turns that into the length of
        // rest. Only a bare - means absent, since the quoted branch keeps '-' as text.
        end = std::min(rest.find_first_of(" \t"), rest.size());
        if (rest.substr(0, end) != "-") c.global = std::string(rest.substr(0, end));
      }
      rest = trimLeft(rest.substr(end));
      if (!rest.empty()) c.text = std::string(rest);
      break;
    }
    case Op::kRaw:
      ORV_RETURN_IF_ERROR(parseHex(rest, &c.bytes));
      break;
    case Op::kJson:
      // Only TYPE is read as a word, because word splitting would strip the double quotes from
      // BODY. BODY may be empty: "json 2" gives a frame with a zero length.
      if (auto err = takeWords(&rest, 1, &w)) return errs::Wrap(err, name);
      if (w.empty()) return errs::New("json needs TYPE and BODY");
      ORV_RETURN_IF_ERROR(
          parseCount(name, w[0], 0, std::numeric_limits<uint32_t>::max(), &c.number));
      c.text = std::string(rest);
      break;
    case Op::kId:
      ORV_RETURN_IF_ERROR(arity(1, 1, &w));
      ORV_RETURN_IF_ERROR(
          parseCount(name, w[0], 0, std::numeric_limits<uint32_t>::max(), &c.number));
      break;
    case Op::kTimeout:
      ORV_RETURN_IF_ERROR(arity(1, 1, &w));
      // The whole int64_t range is allowed, so "timeout -5" puts -5 into later Export Requests.
      ORV_RETURN_IF_ERROR(
          parseCount(name, w[0], std::numeric_limits<int64_t>::min(), kMaxInt, &c.number));
      break;
    case Op::kWait:
    case Op::kWaitFrames:
    case Op::kSleep:
      ORV_RETURN_IF_ERROR(arity(1, 1, &w));
      ORV_RETURN_IF_ERROR(parseCount(name, w[0], 0, kMaxInt, &c.number));
      break;
    case Op::kWaitLog:
      if (rest.empty()) return errs::New("waitlog needs TEXT");
      c.text = std::string(rest);
      break;
    case Op::kWaitFile:
      ORV_RETURN_IF_ERROR(arity(1, 1, &w));
      c.text = w[0];
      break;
    case Op::kSignal:
      ORV_RETURN_IF_ERROR(arity(1, 1, &w));
      c.number = SignalNumber(w[0]);
      if (c.number == 0) return errs::Errorf("signal: unknown signal %q", w[0]);
      break;
  }
  *out = std::move(c);
  return nullptr;
}

errs::Error ParseScript(std::string_view script, std::vector<Command>* out) {
  int lineNo = 0;
  // The lineNo test sends an empty script through ParseLine once, as a blank line. A final newline
  // adds no line, since script is empty after it.
  while (!script.empty() || lineNo == 0) {
    ++lineNo;
    size_t nl = script.find('\n');
    std::string_view line = script.substr(0, nl);
    script = nl == std::string_view::npos ? std::string_view() : script.substr(nl + 1);
    std::optional<Command> c;
    // The commands of earlier lines stay in *out when a later line fails.
    if (auto err = ParseLine(line, &c)) return errs::Wrapf(err, "line %d", lineNo);
    if (c) out->push_back(std::move(*c));
  }
  return nullptr;
}

int SignalNumber(std::string_view name) {
  int n = 0;
  // A number is settled here and not tried as a name: 1000 is not below NSIG, so it gives 0.
  if (parseNumber(name, &n)) return n > 0 && n < NSIG ? n : 0;
  if (name.starts_with("SIG")) name.remove_prefix(3);
  // The C library's abbreviations are upper case and lack the SIG prefix, so the comparison is
  // case-sensitive. Numbers without a name give null.
  for (int s = 1; s < NSIG; ++s) {
    const char* abbrev = sigabbrev_np(s);
    if (abbrev != nullptr && name == abbrev) return s;
  }
  return 0;
}

// Both header fields go out low byte first whatever the host's byte order: 0x01020304 becomes 04
// 03 02 01. The length counts the body alone, not the 8 header bytes.
std::string EncodeFrame(uint32_t typeHeader, std::string_view body) {
  std::string frame;
  frame.reserve(8 + body.size());
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(typeHeader);
  put(static_cast<uint32_t>(body.size()));
  frame.append(body);
  return frame;
}

// A command that takes an id uses st.nextId and steps it by one; being a uint32_t, it goes from
// 4294967295 to 0.
std::string EncodeCommand(const Command& c, RequestState& st, std::vector<SentExport>* exports) {
  namespace comms = sdk::comms;
  std::string body;
  switch (c.op) {
    case Op::kRegister:
      if (c.text) {
        comms::RegisterRequest r;
        r.Id = st.nextId++;
        r.Type = comms::kRegisterRequestType;
        r.ProtocolVersion = *c.text;
        comms::Marshal(r, body);
      } else {
        // The short record has no version member at all, which the plugin can tell from an empty
        // version.
        comms::Marshal(comms::Common{st.nextId++, comms::kRegisterRequestType}, body);
      }
      return EncodeFrame(1, body);
    case Op::kStart:
      comms::Marshal(comms::Common{st.nextId++, comms::kStartRequestType}, body);
      return EncodeFrame(1, body);
    case Op::kTerminate:
      comms::Marshal(comms::Common{st.nextId++, comms::kTerminateRequestType}, body);
      return EncodeFrame(1, body);
    case Op::kExport:
    case Op::kBurst: {
      std::string frames;
      // An export is a burst of one. Each request of a burst gets its own id, and the frames are
      // joined so that the caller can write them in one go.
      int64_t n = c.op == Op::kBurst ? c.number : 1;
      for (int64_t i = 0; i < n; ++i) {
        comms::ExportRequest r;
        r.Id = st.nextId++;
        r.Type = comms::kExportRequestType;
        r.Key = c.key;
        r.Params = c.params;
        r.Timeout = st.exportTimeout;
        body.clear();
        comms::Marshal(r, body);
        frames += EncodeFrame(1, body);
        if (exports != nullptr) exports->push_back(SentExport{r.Id, c.key, c.params});
      }
      return frames;
    }
    // The options are sent exactly as written, so that odd JSON reaches the
    // plugin unchanged; that is why these two are not built from records.
    case Op::kValidate:
      body = "{\"id\":";
      appendUint(body, st.nextId++);
      body += ",\"type\":9";
      if (c.text) body += ",\"private_options\":" + *c.text;
      body += "}";
      return EncodeFrame(1, body);
    case Op::kConfigure:
      body = "{\"id\":";
      appendUint(body, st.nextId++);
      body += ",\"type\":8";
      if (c.global) body += ",\"global_options\":" + *c.global;
      if (c.text) body += ",\"private_options\":" + *c.text;
      body += "}";
      return EncodeFrame(1, body);
    // No header is added and no id is taken, so a script can send broken or partial frames.
    case Op::kRaw:
      return c.bytes;
    case Op::kJson:
      return EncodeFrame(static_cast<uint32_t>(c.number), c.text.value_or(""));
    case Op::kCloseMid: {
      comms::Marshal(comms::Common{st.nextId++, comms::kStartRequestType}, body);
      std::string frame = EncodeFrame(1, body);
      // The header still announces the full length. With id 1 the body has 17 bytes, so 8 + 17 / 2
      // = 16 bytes go out and the plugin is left waiting for 9 more.
      return frame.substr(0, 8 + body.size() / 2);
    }
    case Op::kId:
      // ParseLine has kept the number within uint32_t, so the cast loses nothing.
      st.nextId = static_cast<uint32_t>(c.number);
      return "";
    case Op::kTimeout:
      st.exportTimeout = c.number;
      return "";
    default:
      return "";
  }
}

}  // namespace agent_driver
