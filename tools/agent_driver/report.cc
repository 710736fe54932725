#include "tools/agent_driver/report.h"

#include <cctype>
#include <cstring>
#include <iterator>

#include "sdk/text/format.h"
#include "sdk/text/json.h"
#include "sdk/text/utf8.h"

namespace agent_driver {
namespace {

namespace comms = sdk::comms;
namespace text = sdk::text;

std::string hexText(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A body can be printed as it is when it is one line of valid UTF-8 that no
// reader would mistake for one of the driver's own "#" lines.
bool printableBody(std::string_view body) {
  if (body.empty() || body.front() == '#') return false;
  while (!body.empty()) {
    text::Decoded d = text::DecodeRune(body);
    if (!d.valid || d.rune < 0x20 || d.rune == 0x7f) return false;
    body.remove_prefix(d.size);
  }
  return true;
}

// Shell-like quoting of a parameter in value lines: bare when unambiguous.
std::string quoteParam(const std::string& p) {
  bool bare = !p.empty();
  for (char c : p) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-/:@%+,=", c))) {
      bare = false;
    }
  }
  if (bare) return p;
  std::string out = "'";
  for (char c : p) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

std::string FrameLine(uint32_t typeHeader, std::string_view body) {
  if (typeHeader == 1 && printableBody(body)) return std::string(body);
  return text::Format("# frame type=%d length=%d hex=%s", typeHeader, body.size(), hexText(body));
}

std::string RequestText(const SentExport& sent) {
  std::string line = sent.key;
  for (const auto& p : sent.params) {
    // Two appends: g++ 12 at -O3 fails `" " + std::string` on a false -Wrestrict.
    line += ' ';
    line += quoteParam(p);
  }
  return line;
}

std::string ValueLine(const SentExport* sent, uint32_t id, const comms::ExportResponse& r) {
  std::string line = sent ? RequestText(*sent) : text::Format("(unknown request id %d)", id);
  if (r.Value) {
    // A text value is shown as its content: most values are JSON held in
    // a text, and an operator wants to read that JSON, not its escaping.
    std::string shown = *r.Value;
    if (!shown.empty() && shown.front() == '"') {
      auto unquote = comms::Unmarshal<comms::LogRequest>("{\"message\":" + shown + "}");
      if (unquote.ok()) shown = unquote->Message;
    }
    line += " = " + shown;
  }
  if (!r.Error.empty()) {
    line += (r.Value ? " (error: " : " error: ") + r.Error + (r.Value ? ")" : "");
  }
  if (!r.Value && r.Error.empty()) line += " = (no value)";
  return line;
}

std::string_view SeverityName(uint32_t s) {
  static constexpr std::string_view kNames[] = {"Info", "Crit", "Err", "Warning", "Debug", "Trace"};
  return s < std::size(kNames) ? kNames[s] : "?";
}

std::string JsonString(std::string_view s) {
  std::string out;
  text::AppendJsonString(out, s);
  return out;
}

}  // namespace agent_driver
