#include "sdk/json/decode.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include "sdk/json/internal/grammar.h"
#include "sdk/json/syntax.h"
#include "sdk/text/format.h"
#include "sdk/text/utf8.h"

namespace sdk::json {

namespace od = simdjson::ondemand;

namespace {

using internal::IsNumber;
using internal::IsSpace;
using internal::TrimSpace;

// The code unit of a \uXXXX escape at p (which points at the backslash), or
// -1 when there is none. p may run up to the closing quote: the buffer is
// padded, and a quote stops the hex digits.
int32_t Escape4(const char* p) {
  if (p[0] != '\\' || p[1] != 'u') return -1;
  int32_t v = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = internal::HexDigit(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Unescapes the string whose content starts at p up to its closing quote,
// appending to out; *end is set to the closing quote. A surrogate escape that
// is not the first half of a pair followed by its second half gives U+FFFD.
// False for an escape the grammar does not have.
bool Unescape(const char* p, std::string& out, const char** end) {
  for (;;) {
    const char* run = p;
    p = internal::StringStop(p);
    out.append(run, p);
    if (*p == '"') {
      *end = p;
      return true;
    }
    if (p[1] != 'u') {
      const char c = internal::EscapedChar(p[1]);
      if (c == '\0') return false;
      out.push_back(c);
      p += 2;
      continue;
    }
    int32_t unit = Escape4(p);
    if (unit < 0) return false;
    p += 6;
    char32_t rune = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      const int32_t low = unit <= 0xDBFF ? Escape4(p) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        rune = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
        p += 6;
      } else {
        rune = text::kReplacementChar;
      }
    }
    text::AppendRune(out, rune);
  }
}

// The body with each byte that starts no valid UTF-8 sequence replaced by
// U+FFFD, as the common decoders read such strings.
void AppendSanitized(std::string_view s, char* out, size_t* len) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out[n++] = s[i++];
      continue;
    }
    const text::Decoded d = text::DecodeRune(s.substr(i));
    if (d.valid) {
      std::memcpy(out + n, s.data() + i, d.size);
      n += d.size;
    } else {
      std::memcpy(out + n, "\xEF\xBF\xBD", 3);
      n += 3;
    }
    i += d.size;
  }
  *len = n;
}

// Each thread's parser and the padded copy of the body it reads; kept for the
// thread's next decode, so that a thread decoding answers of similar size
// allocates nothing after the first.
struct ThreadState {
  od::parser parser;
  // The structural index that the lists are scanned over.
  std::unique_ptr<simdjson::internal::dom_parser_implementation> index;
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;

  char* Reserve(size_t len) {
    const size_t need = len + simdjson::SIMDJSON_PADDING;
    if (need > capacity) {
      buffer.reset(new char[need]);
      capacity = need;
    }
    return buffer.get();
  }
};

thread_local ThreadState state;

}  // namespace

// Field names are ASCII, and under Unicode simple case folding exactly two
// characters outside ASCII fold to an ASCII letter: the Kelvin sign to "k"
// and the long s to "s". The table test of the decoder checks this against
// the Unicode data of utf8proc.
bool FoldEqual(std::string_view key, std::string_view name) {
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  static constexpr std::string_view kLongS = "\xC5\xBF";
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  size_t i = 0;
  for (char n : name) {
    n = lower(n);
    if (i >= key.size()) return false;
    if (lower(key[i]) == n) {
      ++i;
    } else if (n == 'k' && key.substr(i, kKelvinSign.size()) == kKelvinSign) {
      i += kKelvinSign.size();
    } else if (n == 's' && key.substr(i, kLongS.size()) == kLongS) {
      i += kLongS.size();
    } else {
      return false;
    }
  }
  return i == key.size();
}

namespace internal {

simdjson::error_code TokenText(std::string_view token, std::string& out) {
  const char* content = token.data() + 1;
  const char* tokenEnd = token.data() + token.size();
  const char* end = StringStop(content);
  if (*end == '"') {
    out.assign(content, end);
  } else {
    out.clear();
    if (!Unescape(content, out, &end)) return simdjson::STRING_ERROR;
  }
  for (const char* p = end + 1; p < tokenEnd; ++p) {
    if (!IsSpace(*p)) return simdjson::TAPE_ERROR;
  }
  return simdjson::SUCCESS;
}

bool AppendUnescaped(const char* p, std::string& out) {
  const char* end;
  return Unescape(p, out, &end);
}

bool IndexBody(std::string_view body, size_t capacity, std::optional<Scan>* scan) {
  const char* buf = body.data();
  if (capacity < body.size() + simdjson::SIMDJSON_PADDING) {
    char* copy = state.Reserve(body.size());
    std::memcpy(copy, body.data(), body.size());
    std::memset(copy + body.size(), 0, simdjson::SIMDJSON_PADDING);
    buf = copy;
  }
  auto& index = state.index;
  if (index == nullptr) {
    if (simdjson::get_active_implementation()->create_dom_parser_implementation(
            body.size(), simdjson::DEFAULT_MAX_DEPTH, index)) {
      index.reset();
      return false;
    }
  } else if (index->capacity() < body.size() && index->set_capacity(body.size())) {
    index.reset();
    return false;
  }
  if (index->stage1(reinterpret_cast<const uint8_t*>(buf), body.size(),
                    simdjson::stage1_mode::regular)) {
    return false;
  }
  const uint32_t tokens = index->n_structural_indexes;
  // The first stage ends the index with the body's length, where a token's
  // end is looked up.
  if (tokens == 0 || index->structural_indexes[tokens] != body.size()) return false;
  scan->emplace(buf, index->structural_indexes.get(), tokens);
  return true;
}

errs::Error Parse(std::string_view body, size_t capacity, const Options& options, Decoder& d,
                  od::document* doc, std::string_view* text) {
  if (options.strict) {
    if (auto err = CheckSyntax(body)) {
      return errs::Platform(std::string(options.prefix) + err->Error());
    }
  }
  const char* buf = body.data();
  size_t len = body.size();
  simdjson::error_code code;
  if (capacity >= len + simdjson::SIMDJSON_PADDING) {
    code = state.parser.iterate(buf, len, capacity).get(*doc);
  } else {
    char* copy = state.Reserve(len);
    std::memcpy(copy, body.data(), len);
    std::memset(copy + len, 0, simdjson::SIMDJSON_PADDING);
    buf = copy;
    code = state.parser.iterate(buf, len, state.capacity).get(*doc);
  }
  if (code == simdjson::UTF8_ERROR) {
    // Each invalid byte grows to three: sanitise into a buffer of its own.
    auto sanitized = std::make_unique<char[]>(3 * body.size() + simdjson::SIMDJSON_PADDING);
    AppendSanitized(body, sanitized.get(), &len);
    char* copy = state.Reserve(len);
    std::memcpy(copy, sanitized.get(), len);
    std::memset(copy + len, 0, simdjson::SIMDJSON_PADDING);
    buf = copy;
    code = state.parser.iterate(buf, len, state.capacity).get(*doc);
  }
  if (code) return d.SyntaxError(code);
  *text = std::string_view(buf, len);
  return nullptr;
}

}  // namespace internal

errs::Error Decoder::Error(std::string_view reason) const {
  std::string msg(options_.prefix);
  msg += reason;
  return errs::Platform(msg);
}

errs::Error Decoder::SyntaxError(simdjson::error_code code) const {
  return Error(std::string("invalid JSON: ") + simdjson::error_message(code));
}

std::string Decoder::Path() const {
  std::string path;
  for (size_t i = 0; i < depth_ && i < path_.size(); ++i) {
    if (i > 0) path += '.';
    path += path_[i];
  }
  return options_.quote_fields ? text::Format("%q", path) : path;
}

namespace {

// How a value is named in a type error ("number 1.5", "string", ...), or the
// syntax error of a malformed scalar, which the on-demand parser leaves to
// whoever reads it.
simdjson::error_code Describe(od::json_type kind, std::string_view token, std::string* what) {
  token = TrimSpace(token);
  switch (kind) {
    case od::json_type::array:
      *what = "array";
      return simdjson::SUCCESS;
    case od::json_type::object:
      *what = "object";
      return simdjson::SUCCESS;
    case od::json_type::string:
      *what = "string";
      return simdjson::SUCCESS;
    case od::json_type::number:
      if (!IsNumber(token)) return simdjson::NUMBER_ERROR;
      *what = "number " + std::string(token);
      return simdjson::SUCCESS;
    case od::json_type::boolean:
      if (token != "true" && token != "false") {
        return token.starts_with('t') ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR;
      }
      *what = "bool";
      return simdjson::SUCCESS;
    case od::json_type::null:
      if (token != "null") return simdjson::N_ATOM_ERROR;
      *what = "null";
      return simdjson::SUCCESS;
  }
  return simdjson::TAPE_ERROR;
}

}  // namespace

errs::Error Decoder::NullLiteral(Value& v) {
  if (TrimSpace(v.raw_json_token()) != "null") return SyntaxError(simdjson::N_ATOM_ERROR);
  return nullptr;
}

errs::Error Decoder::TypeError(Value& v, od::json_type kind, std::string_view type) {
  std::string what;
  if (auto code = Describe(kind, v.raw_json_token(), &what)) return SyntaxError(code);
  return Error("cannot unmarshal " + what + " into field " + Path() + " of type " +
               std::string(type));
}

errs::Error Decoder::ElementError(Value& v, std::string_view target) {
  od::json_type kind;
  if (auto code = v.type().get(kind)) return SyntaxError(code);
  std::string what;
  if (auto code = Describe(kind, v.raw_json_token(), &what)) return SyntaxError(code);
  return Error("cannot unmarshal " + what + " into " + std::string(target));
}

errs::Error Decoder::TopLevelNull(od::document& doc, std::string_view body) {
  std::string_view token;
  if (auto code = doc.raw_json_token().get(token)) return SyntaxError(code);
  if (TrimSpace(token) != "null") return SyntaxError(simdjson::N_ATOM_ERROR);
  // A scalar at the top must be the whole body.
  if (TrimSpace(token) != TrimSpace(body)) return SyntaxError(simdjson::TRAILING_CONTENT);
  return nullptr;
}

errs::Error Decoder::TopLevelError(od::document& doc, std::string_view body,
                                   std::string_view target) {
  od::json_type kind;
  if (auto code = doc.type().get(kind)) return SyntaxError(code);
  const bool scalar = kind != od::json_type::array && kind != od::json_type::object;
  std::string_view token;
  if (scalar) {
    if (auto code = doc.raw_json_token().get(token)) return SyntaxError(code);
  }
  std::string what;
  if (auto code = Describe(kind, token, &what)) return SyntaxError(code);
  if (scalar && TrimSpace(token) != TrimSpace(body)) {
    return SyntaxError(simdjson::TRAILING_CONTENT);
  }
  if (!scalar) {
    // Read past the array or object to see what follows it.
    std::string_view raw;
    if (auto code = doc.raw_json().get(raw)) return SyntaxError(code);
    ORV_RETURN_IF_ERROR(AtEnd(doc));
  }
  return Error("cannot unmarshal " + what + " into " + std::string(target));
}

errs::Error Decoder::AtEnd(od::document& doc) {
  const char* next;
  if (doc.current_location().get(next) == simdjson::OUT_OF_BOUNDS) return nullptr;
  return SyntaxError(simdjson::TRAILING_CONTENT);
}

errs::Error Decoder::TextOf(std::string_view token, std::string& out) {
  if (auto code = internal::TokenText(token, out)) return SyntaxError(code);
  return nullptr;
}

errs::Error Decoder::Key(od::field& field, std::string_view* key) {
  const char* start = field.key().raw();
  const char* p = internal::StringStop(start);
  if (*p == '"') {
    *key = std::string_view(start, p - start);
    return nullptr;
  }
  key_.assign(start, p);
  const char* end;
  if (!Unescape(p, key_, &end)) return SyntaxError(simdjson::STRING_ERROR);
  *key = key_;
  return nullptr;
}

// Integers are read from their text: a fraction or an exponent is no integer
// even when its value is whole (1.0, 1e2), and a value outside the field's
// range is refused rather than cut.
// negative false: a value below 0 is refused even where T holds it.
template <typename T>
errs::Error Decoder::Integer(Value& v, T& out, std::string_view type, bool negative) {
  od::json_type kind;
  ORV_RETURN_IF_ERROR(Kind(v, &kind));
  if (kind == od::json_type::null) return nullptr;
  if (kind != od::json_type::number) return TypeError(v, kind, type);
  const std::string_view token = TrimSpace(v.raw_json_token());
  if (!IsNumber(token)) return SyntaxError(simdjson::NUMBER_ERROR);
  if (token.find_first_of(".eE") != std::string_view::npos) return TypeError(v, kind, type);
  if (std::is_unsigned_v<T> && token.front() == '-') return TypeError(v, kind, type);
  T value{};
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return TypeError(v, kind, type);
  if constexpr (std::is_signed_v<T>) {
    if (!negative && value < 0) {
      return Error("cannot unmarshal negative number " + std::string(token) + " into field " +
                   Path() + " of type " + std::string(type));
    }
  }
  out = value;
  return nullptr;
}

errs::Error Decoder::Decode(Value& v, uint32_t& out) { return Integer(v, out, "uint32"); }
// A null leaves the field as it was, as for every other member type.
errs::Error Decoder::Decode(Value& v, bool& out) {
  od::json_type kind;
  ORV_RETURN_IF_ERROR(Kind(v, &kind));
  if (kind == od::json_type::null) return nullptr;
  if (kind != od::json_type::boolean) return TypeError(v, kind, "bool");
  if (auto code = v.get_bool().get(out)) return SyntaxError(code);
  return nullptr;
}

errs::Error Decoder::Decode(Value& v, int64_t& out) { return Integer(v, out, "int64"); }
errs::Error Decoder::Decode(Value& v, uint64_t& out) { return Integer(v, out, "uint64"); }
// -0 is 0 and taken; only an unsigned type refuses every minus sign.
errs::Error Decoder::DecodeNonNegative(Value& v, int64_t& out) {
  return Integer(v, out, "int64", false);
}

// A null element reads as the empty text.
errs::Error Decoder::Decode(Value& v, std::vector<std::string>& out) {
  od::json_type kind;
  ORV_RETURN_IF_ERROR(Kind(v, &kind));
  if (kind == od::json_type::null) {
    out.clear();
    return nullptr;
  }
  if (kind != od::json_type::array) return TypeError(v, kind, "[]string");
  od::array items;
  if (auto code = v.get_array().get(items)) return SyntaxError(code);
  if (!checking_) out.clear();
  for (auto item : items) {
    Value element;
    if (auto code = std::move(item).get(element)) return SyntaxError(code);
    ORV_RETURN_IF_ERROR(Text(element, checking_ ? scratch_ : out.emplace_back(), "string"));
  }
  return nullptr;
}

// Keys are taken as they are, without folding; a repeated key keeps its last
// value, and a null value reads as the empty text.
errs::Error Decoder::Decode(Value& v, std::map<std::string, std::string>& out) {
  od::json_type kind;
  ORV_RETURN_IF_ERROR(Kind(v, &kind));
  if (kind == od::json_type::null) {
    if (!checking_) out.clear();
    return nullptr;
  }
  if (kind != od::json_type::object) return TypeError(v, kind, "map[string]string");
  od::object obj;
  if (auto code = v.get_object().get(obj)) return SyntaxError(code);
  for (auto member : obj) {
    od::field field;
    if (auto code = std::move(member).get(field)) return SyntaxError(code);
    std::string_view key;
    ORV_RETURN_IF_ERROR(Key(field, &key));
    if (checking_) {
      ORV_RETURN_IF_ERROR(Text(field.value(), scratch_, "string"));
      continue;
    }
    // The Engine writes a map's keys in order, so the end is the place of a
    // new key, whose value is read into its node where it stands.
    const size_t before = out.size();
    auto at = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple());
    if (out.size() != before) {
      if (auto err = Text(field.value(), at->second, "string")) {
        out.erase(at);
        return err;
      }
      continue;
    }
    std::string value;
    ORV_RETURN_IF_ERROR(Text(field.value(), value, "string"));
    at->second = std::move(value);
  }
  return nullptr;
}

// As the map would be decoded, with one entry kept: a null value is the empty
// text, and a map that is null has no entries.
errs::Error Decoder::DecodeEntry(Value& v, std::optional<std::string>& out, std::string_view key) {
  od::json_type kind;
  ORV_RETURN_IF_ERROR(Kind(v, &kind));
  if (kind == od::json_type::null) {
    if (!checking_) out.reset();
    return nullptr;
  }
  if (kind != od::json_type::object) return TypeError(v, kind, "map[string]string");
  od::object obj;
  if (auto code = v.get_object().get(obj)) return SyntaxError(code);
  for (auto member : obj) {
    od::field field;
    if (auto code = std::move(member).get(field)) return SyntaxError(code);
    std::string_view name;
    ORV_RETURN_IF_ERROR(Key(field, &name));
    if (checking_ || name != key) {
      ORV_RETURN_IF_ERROR(CheckOnly([&] { return Text(field.value(), scratch_, "string"); }));
      continue;
    }
    if (!out) {
      out.emplace();
    } else {
      out->clear();
    }
    ORV_RETURN_IF_ERROR(Text(field.value(), *out, "string"));
  }
  return nullptr;
}

errs::Error Decoder::DecodeRaw(Value& v, std::optional<std::string>& out) {
  od::json_type kind{};
  ORV_RETURN_IF_ERROR(Kind(v, &kind));
  std::string_view raw;
  simdjson::error_code code = simdjson::SUCCESS;
  switch (kind) {
    case od::json_type::null:
      out.reset();
      return nullptr;
    case od::json_type::object: {
      od::object o;
      code = v.get_object().get(o);
      if (!code) code = o.raw_json().get(raw);
      break;
    }
    case od::json_type::array: {
      od::array a;
      code = v.get_array().get(a);
      if (!code) code = a.raw_json().get(raw);
      break;
    }
    default:
      raw = TrimSpace(v.raw_json_token());
      break;
  }
  if (code) return SyntaxError(code);
  // Vectorised minifiers may store whole blocks past the last byte written.
  std::string compact(raw.size() + simdjson::SIMDJSON_PADDING, '\0');
  size_t len = 0;
  if (auto minified = simdjson::minify(raw.data(), raw.size(), compact.data(), len)) {
    return SyntaxError(minified);
  }
  compact.resize(len);
  out = std::move(compact);
  return nullptr;
}

}  // namespace sdk::json
