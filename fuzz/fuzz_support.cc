#include "fuzz/fuzz_support.h"

#include <simdjson.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

uint8_t Input::Byte() {
  if (rest_.empty()) return 0;
  const auto b = static_cast<uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return b;
}

std::string_view Input::Field(char sep) {
  const size_t at = rest_.find(sep);
  std::string_view field = rest_.substr(0, at);
  rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
  return field;
}

std::string_view TrimJsonSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\n\r");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n\r") - b + 1);
}

std::string_view Input::Rest() {
  std::string_view rest = rest_;
  rest_ = {};
  return rest;
}

namespace {

namespace od = simdjson::ondemand;

// The JSON number grammar. simdjson converts numbers and refuses those
// outside 64 bits, which JSON itself allows, so numbers are judged by their
// text.
bool numberText(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || !digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The JSON string grammar, from just after the opening quote: escapes as
// JSON has them, no control characters. simdjson refuses lone surrogate
// escapes ("\ud800"), which the grammar allows, so strings are judged by
// their text; simdjson has already checked the UTF-8 and where each string
// ends.
bool stringText(const char* p) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (;; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return true;
    if (c < 0x20) return false;
    if (c != '\\') continue;
    const char e = *++p;
    if (e == 'u') {
      for (int i = 0; i < 4; ++i) {
        if (!hex(*++p)) return false;
      }
    } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
      return false;
    }
  }
}

// Visits every value, so that simdjson's on-demand parser checks all of it.
bool walk(od::value& v) {
  od::json_type t{};
  if (v.type().get(t)) return false;
  switch (t) {
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a)) return false;
      for (auto item : a) {
        od::value x;
        if (std::move(item).get(x) || !walk(x)) return false;
      }
      return true;
    }
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o)) return false;
      for (auto member : o) {
        od::field f;
        if (std::move(member).get(f) || !stringText(f.key().raw()) || !walk(f.value())) {
          return false;
        }
      }
      return true;
    }
    case od::json_type::number:
      return numberText(TrimJsonSpace(v.raw_json_token()));
    case od::json_type::string: {
      od::raw_json_string raw;
      return v.get_raw_json_string().get(raw) == simdjson::SUCCESS && stringText(raw.raw());
    }
    case od::json_type::boolean: {
      bool b = false;
      return v.get_bool().get(b) == simdjson::SUCCESS;
    }
    case od::json_type::null:
      return TrimJsonSpace(v.raw_json_token()) == "null";
  }
  return false;
}

}  // namespace

bool ValidJson(std::string_view text) {
  // One parser per thread: harnesses that run exports concurrently may call this at once.
  thread_local od::parser parser;
  // Inside a list of one, a scalar document is judged like any other value,
  // and content after the document shows as a second element or a syntax
  // error.
  // Appended, not `"[" + std::string(...)`: g++ 12 at -O3 fails that on a
  // false -Wrestrict.
  std::string listed = "[";
  listed += text;
  listed += ']';
  const simdjson::padded_string padded(listed);
  od::document doc;
  od::array list;
  if (parser.iterate(padded).get(doc) || doc.get_array().get(list)) return false;
  size_t count = 0;
  for (auto item : list) {
    od::value v;
    if (std::move(item).get(v) || !walk(v)) return false;
    ++count;
  }
  const char* at = nullptr;
  return count == 1 && doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

std::string Show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "\"";
}

}  // namespace fuzz
