#include "src/client/refusal.h"

#include <cctype>

#include "sdk/json/syntax.h"
#include "src/client/records.h"

namespace swarm::client {

std::optional<std::string> EngineMessage(std::string_view body) {
  // Error bodies are small, so each is checked strictly: a decode alone reads
  // only the members it needs and would take the message out of a broken body.
  if (sdk::json::CheckSyntax(body)) return std::nullopt;
  sdk::errs::Result<ErrorMessage> m = DecodeErrorMessage(body);
  if (!m.ok() || m->Message.empty()) return std::nullopt;
  return std::move(m->Message);
}

namespace {

bool blank(std::string_view s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

// s without a UTF-8 sequence cut at its end.
std::string_view wholeCharacters(std::string_view s) {
  size_t end = s.size(), back = 0;
  while (end > 0 && back < 4 && (static_cast<unsigned char>(s[end - 1]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if (end > 0 && static_cast<unsigned char>(s[end - 1]) >= 0xC0) {
    const unsigned char lead = static_cast<unsigned char>(s[end - 1]);
    const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (back + 1 < len) return s.substr(0, end - 1);
  }
  return s;
}

}  // namespace

sdk::errs::Error Refusal(long status, std::string_view body, bool cut, std::string_view request) {
  if (!cut && !blank(body) && !sdk::json::CheckSyntax(body)) {
    sdk::errs::Result<ErrorMessage> m = DecodeErrorMessage(body);
    if (m.ok() && !m->Message.empty()) return sdk::errs::New(m->Message);
  }
  // Any other body (none, not JSON, or JSON without a message) says too
  // little on its own: the status and the request come first, then the body.
  std::string why = std::string(request) + ": Engine answered status " + std::to_string(status) +
                    " with no message";
  if (cut) {
    why += ": ";
    why += wholeCharacters(body);
    why += "... (cut at " + std::to_string(kMaxRefusalBody) + " bytes)";
  } else if (!blank(body)) {
    std::string_view shown = body;
    while (std::isspace(static_cast<unsigned char>(shown.back()))) shown.remove_suffix(1);
    why += ": ";
    why += shown;
  }
  return sdk::errs::Wrap(sdk::errs::Platform(why), "cannot fetch data");
}

bool IsVersionTooOld(std::string_view message) {
  constexpr std::string_view kStart = "client version ";
  return message.substr(0, kStart.size()) == kStart &&
         message.find(" is too old", kStart.size()) != std::string_view::npos;
}

}  // namespace swarm::client
