#include "sdk/plugin/comms/protocol.h"

#include <simdjson.h>

#include <cctype>
#include <charconv>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sdk/text/format.h"
#include "sdk/text/json.h"

namespace sdk::comms {

std::string GetRequestName(uint32_t code) {
  switch (code) {
    case LogRequestType:
      return "Log Request";
    case RegisterRequestType:
      return "Register Request";
    case RegisterResponseType:
      return "Register Response";
    case StartRequestType:
      return "Start Request";
    case TerminateRequestType:
      return "Terminate Request";
    case ExportRequestType:
      return "Export Request";
    case ExportResponseType:
      return "Export Response";
    case ConfigureRequestType:
      return "Configure Request";
    case ValidateRequestType:
      return "Validate Request";
    case ValidateResponseType:
      return "Validate Response";
    case PeriodRequestType:
      return "Period Request";
    case PeriodResponseType:
      return "Period Response";
    default:
      return "";
  }
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Appends the members of an object one after another, placing the commas.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void Uint(std::string_view name, uint64_t v) {
    Name(name);
    AppendInteger(v);
  }
  void Int(std::string_view name, int64_t v) {
    Name(name);
    AppendInteger(v);
  }
  void String(std::string_view name, std::string_view v) {
    Name(name);
    text::AppendJsonString(out_, v);
  }
  void Strings(std::string_view name, const std::vector<std::string>& v) {
    Name(name);
    out_.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_.push_back(',');
      text::AppendJsonString(out_, v[i]);
    }
    out_.push_back(']');
  }
  // Pre-encoded JSON text, written as is; null when there is none.
  void Raw(std::string_view name, const std::optional<std::string>& v) {
    Name(name);
    out_.append(v ? std::string_view(*v) : std::string_view("null"));
  }
  void Global(std::string_view name, const std::optional<GlobalOptions>& v) {
    Name(name);
    if (!v) {
      out_.append("null");
      return;
    }
    ObjectWriter inner(out_);
    inner.Int("Timeout", v->Timeout);
    inner.String("SourceIP", v->SourceIP);
  }
  void Common(const comms::Common& c) {
    Uint("id", c.Id);
    Uint("type", c.Type);
  }

 private:
  void Name(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    text::AppendJsonString(out_, name);
    out_.push_back(':');
  }
  template <typename T>
  void AppendInteger(T v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

void Marshal(const Common& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
}

void Marshal(const LogRequest& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  w.Uint("severity", r.Severity);
  w.String("message", r.Message);
}

void Marshal(const RegisterRequest& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  w.String("version", r.ProtocolVersion);
}

void Marshal(const RegisterResponse& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  w.String("name", r.Name);
  if (!r.Metrics.empty()) w.Strings("metrics", r.Metrics);
  if (r.Interfaces != 0) w.Uint("interfaces", r.Interfaces);
  if (!r.Error.empty()) w.String("error", r.Error);
}

void Marshal(const ValidateRequest& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  w.Raw("private_options", r.PrivateOptions);
}

void Marshal(const ValidateResponse& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  if (!r.Error.empty()) w.String("error", r.Error);
}

void Marshal(const ConfigureRequest& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  w.Global("global_options", r.GlobalOptions);
  w.Raw("private_options", r.PrivateOptions);
}

void Marshal(const ExportRequest& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  w.String("key", r.Key);
  if (!r.Params.empty()) w.Strings("parameters", r.Params);
  w.Int("timeout", r.Timeout);
}

void Marshal(const ExportResponse& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  if (r.Value) w.Raw("value", r.Value);
  if (!r.Error.empty()) w.String("error", r.Error);
}

// ---------------------------------------------------------------------------
// Reading
//
// The body is checked against the JSON grammar first, as a typical decoder
// does before it assigns anything, so malformed JSON inside an ignored member
// still refuses the body. simdjson's on-demand parser then walks the members
// in document order. Numbers are never converted by simdjson: their raw text
// lets integers be checked exactly (no fraction, no exponent, in range), keeps
// "private_options" as written, and lets an integer of any size stand in a
// member that is ignored.

namespace {

namespace od = simdjson::ondemand;

std::string_view KindName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

// simdjson's errors; after the syntax check they mean input beyond its limits.
errs::Error SyntaxError(simdjson::error_code code) {
  if (code == simdjson::EMPTY) return errs::Platform("unexpected end of JSON input");
  std::string msg = simdjson::error_message(code);
  // simdjson's messages are sentences ("The JSON document ..."); keep acronyms.
  if (msg.size() > 1 && msg[0] >= 'A' && msg[0] <= 'Z' && msg[1] >= 'a' && msg[1] <= 'z') {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return errs::Platform("invalid JSON: " + msg);
}

errs::Error KindError(od::json_type got, std::string_view member, std::string_view type) {
  return errs::Platform(
      text::Format("cannot unmarshal %s into field %q of type %s", KindName(got), member, type));
}

errs::Error NumberError(std::string_view token, std::string_view member, std::string_view type) {
  return errs::Platform(
      text::Format("cannot unmarshal number %s into field %q of type %s", token, member, type));
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  return s;
}

// The text of a number exactly as written in the body.
std::string_view NumberToken(od::value& v) { return TrimSpace(v.raw_json_token()); }

// Integers are read from their text: a fraction or an exponent is no integer
// even when its value is whole (1.0, 1e2), and a value outside the field's
// range is refused rather than cut.
template <typename T>
errs::Error ParseInteger(std::string_view token, std::string_view member, std::string_view type,
                         T* out) {
  if (token.find_first_of(".eE") != std::string_view::npos) {
    return NumberError(token, member, type);
  }
  if constexpr (std::is_unsigned_v<T>) {
    if (!token.empty() && token.front() == '-') return NumberError(token, member, type);
  }
  T value{};
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) {
    return NumberError(token, member, type);
  }
  *out = value;
  return nullptr;
}

// One member of a record: its JSON name and how to store a value into it.
struct Field {
  using DecodeFn = errs::Error (*)(void* target, od::value& v, std::string_view member);
  std::string_view name;
  std::string_view label;  // the member as errors name it
  void* target;
  DecodeFn decode;
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An exact name wins; otherwise the first field whose name matches without
// regard to letter case.
const Field* FindField(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.name == key) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFoldAscii(f.name, key)) return &f;
  }
  return nullptr;
}

// Walks the members of obj in order; a member named twice is stored twice, so
// the last one wins. Unknown members are skipped.
errs::Error DecodeFields(od::object& obj, std::span<const Field> fields) {
  for (auto member : obj) {
    od::field field;
    if (auto e = std::move(member).get(field)) return SyntaxError(e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return SyntaxError(e);
    const Field* f = FindField(fields, key);
    if (f == nullptr) continue;
    od::value& v = field.value();
    if (auto err = f->decode(f->target, v, f->label)) return err;
  }
  return nullptr;
}

errs::Error TypeOf(od::value& v, od::json_type* t) {
  if (auto e = v.type().get(*t)) return SyntaxError(e);
  return nullptr;
}

// Scalars: null leaves the field as it is.
errs::Error DecodeUint32(void* target, od::value& v, std::string_view member) {
  od::json_type t = od::json_type::null;
  if (auto err = TypeOf(v, &t)) return err;
  if (t == od::json_type::null) return nullptr;
  if (t != od::json_type::number) return KindError(t, member, "uint32");
  return ParseInteger(NumberToken(v), member, "uint32", static_cast<uint32_t*>(target));
}

errs::Error DecodeInt64(void* target, od::value& v, std::string_view member) {
  od::json_type t = od::json_type::null;
  if (auto err = TypeOf(v, &t)) return err;
  if (t == od::json_type::null) return nullptr;
  if (t != od::json_type::number) return KindError(t, member, "int64");
  return ParseInteger(NumberToken(v), member, "int64", static_cast<int64_t*>(target));
}

errs::Error DecodeString(void* target, od::value& v, std::string_view member) {
  od::json_type t = od::json_type::null;
  if (auto err = TypeOf(v, &t)) return err;
  if (t == od::json_type::null) return nullptr;
  if (t != od::json_type::string) return KindError(t, member, "string");
  std::string_view s;
  if (auto e = v.get_string().get(s)) return SyntaxError(e);
  static_cast<std::string*>(target)->assign(s);
  return nullptr;
}

// Lists: null empties the list; a list replaces what was there. A null
// element reads as the empty text.
errs::Error DecodeStrings(void* target, od::value& v, std::string_view member) {
  auto* out = static_cast<std::vector<std::string>*>(target);
  od::json_type t = od::json_type::null;
  if (auto err = TypeOf(v, &t)) return err;
  if (t == od::json_type::null) {
    out->clear();
    return nullptr;
  }
  if (t != od::json_type::array) return KindError(t, member, "[]string");
  od::array arr;
  if (auto e = v.get_array().get(arr)) return SyntaxError(e);
  out->clear();
  for (auto item : arr) {
    od::value elem;
    if (auto e = std::move(item).get(elem)) return SyntaxError(e);
    std::string s;
    if (auto err = DecodeString(&s, elem, member)) return err;
    out->push_back(std::move(s));
  }
  return nullptr;
}

// Any JSON value, kept as its compact text; null gives no value.
errs::Error DecodeRaw(void* target, od::value& v, std::string_view /*member*/) {
  auto* out = static_cast<RawJson*>(target);
  od::json_type t = od::json_type::null;
  if (auto err = TypeOf(v, &t)) return err;
  std::string_view raw;
  simdjson::error_code e = simdjson::SUCCESS;
  switch (t) {
    case od::json_type::null:
      out->reset();
      return nullptr;
    case od::json_type::object: {
      od::object o;
      e = v.get_object().get(o);
      if (!e) e = o.raw_json().get(raw);
      break;
    }
    case od::json_type::array: {
      od::array a;
      e = v.get_array().get(a);
      if (!e) e = a.raw_json().get(raw);
      break;
    }
    default:
      raw = TrimSpace(v.raw_json_token());
      break;
  }
  if (e) return SyntaxError(e);
  // Vectorised minifiers may store whole blocks past the last byte written.
  std::string compact(raw.size() + simdjson::SIMDJSON_PADDING, '\0');
  size_t len = 0;
  if (auto me = simdjson::minify(raw.data(), raw.size(), compact.data(), len)) {
    return SyntaxError(me);
  }
  compact.resize(len);
  *out = std::move(compact);
  return nullptr;
}

// A reference to a record: null gives none; an object fills the record,
// creating it when there is none yet.
errs::Error DecodeGlobalOptions(void* target, od::value& v, std::string_view member) {
  auto* out = static_cast<std::optional<GlobalOptions>*>(target);
  od::json_type t = od::json_type::null;
  if (auto err = TypeOf(v, &t)) return err;
  if (t == od::json_type::null) {
    out->reset();
    return nullptr;
  }
  if (t != od::json_type::object) return KindError(t, member, "object");
  od::object obj;
  if (auto e = v.get_object().get(obj)) return SyntaxError(e);
  if (!*out) out->emplace();
  // Errors of nested members name the path from the top.
  const Field fields[] = {
      {"Timeout", "global_options.Timeout", &(*out)->Timeout, DecodeInt64},
      {"SourceIP", "global_options.SourceIP", &(*out)->SourceIP, DecodeString},
  };
  return DecodeFields(obj, fields);
}

Field U32(std::string_view name, uint32_t* p) { return {name, name, p, DecodeUint32}; }
Field I64(std::string_view name, int64_t* p) { return {name, name, p, DecodeInt64}; }
Field Str(std::string_view name, std::string* p) { return {name, name, p, DecodeString}; }
Field Strs(std::string_view name, std::vector<std::string>* p) {
  return {name, name, p, DecodeStrings};
}
Field Raw(std::string_view name, RawJson* p) { return {name, name, p, DecodeRaw}; }
Field Global(std::string_view name, std::optional<GlobalOptions>* p) {
  return {name, name, p, DecodeGlobalOptions};
}

// Nesting deeper than this is refused, as by simdjson's own default.
constexpr size_t kMaxDepth = 1024;

// A strict RFC 8259 syntax check of one JSON text; UTF-8 is checked apart.
class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view s) : s_(s) {}

  // Null when s is one JSON value with nothing but white space around it.
  errs::Error Check() {
    std::vector<char> open;  // '{' or '[' for each level entered
    SkipSpace();
    for (;;) {
      // A value is expected here.
      if (AtEnd()) return Eof();
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (open.size() == kMaxDepth) return errs::Platform("JSON nested too deeply");
        open.push_back(c);
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Eof();
        if (s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else if (c == '{') {
          if (auto err = Key()) return err;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (auto err = String()) return err;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (auto err = Number()) return err;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (auto err = Literal()) return err;
      } else {
        return Invalid("looking for beginning of value");
      }

      // After a complete value: close levels or go on to the next element.
      for (;;) {
        SkipSpace();
        if (open.empty()) {
          if (!AtEnd()) return Invalid("after top-level value");
          return nullptr;
        }
        if (AtEnd()) return Eof();
        const char d = s_[pos_];
        const bool inObject = open.back() == '{';
        if (d == ',') {
          ++pos_;
          SkipSpace();
          if (inObject) {
            if (auto err = Key()) return err;
          }
          break;
        }
        if (d == (inObject ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          continue;
        }
        return Invalid(inObject ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipSpace() {
    while (!AtEnd() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  static errs::Error Eof() { return errs::Platform("unexpected end of JSON input"); }
  errs::Error Invalid(std::string_view where) const {
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    std::string shown;
    if (c == '\'') {
      shown = "'\\''";
    } else if (c >= 0x20 && c < 0x7f) {
      shown = std::string("'") + static_cast<char>(c) + "'";
    } else {
      shown = text::Format("'\\x%02x'", static_cast<unsigned>(c));
    }
    return errs::Platform(text::Format("invalid character %s at offset %d %s", shown, pos_, where));
  }
  // An object member's name and its colon; leaves pos_ at the value.
  errs::Error Key() {
    if (AtEnd()) return Eof();
    if (s_[pos_] != '"') return Invalid("looking for beginning of object key string");
    if (auto err = String()) return err;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] != ':') return Invalid("after object key");
    ++pos_;
    SkipSpace();
    return nullptr;
  }
  errs::Error String() {
    ++pos_;  // the opening quote
    while (!AtEnd()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return nullptr;
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return Eof();
      const char e = s_[pos_];
      if (e == 'u') {
        ++pos_;
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (AtEnd()) return Eof();
          if (!std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
            return Invalid("in \\u hexadecimal character escape");
          }
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return Invalid("in string escape code");
      }
      ++pos_;
    }
    return Eof();
  }
  bool Digits() {
    const size_t start = pos_;
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  errs::Error Number() {
    if (s_[pos_] == '-') ++pos_;
    if (AtEnd()) return Eof();
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Invalid("in numeric literal");
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!Digits()) return Invalid("after decimal point in numeric literal");
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (AtEnd()) return Eof();
      if (!Digits()) return Invalid("in exponent of numeric literal");
    }
    // "01" or "1x": whatever follows a number must end it.
    if (!AtEnd() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                     s_[pos_] == '-' || s_[pos_] == '+')) {
      return Invalid("after numeric literal");
    }
    return nullptr;
  }
  errs::Error Literal() {
    const std::string_view word = s_[pos_] == 't' ? "true" : s_[pos_] == 'f' ? "false" : "null";
    for (char w : word) {
      if (AtEnd()) return Eof();
      if (s_[pos_] != w) return Invalid(text::Format("in literal %s", word));
      ++pos_;
    }
    return nullptr;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string_view TopLevelKind(std::string_view body) {
  const size_t at = body.find_first_not_of(" \t\n\r");
  switch (at == std::string_view::npos ? '\0' : body[at]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Decodes a message object into the given fields. A top-level null decodes to
// nothing, as typical decoders do; any other non-object is refused.
errs::Error DecodeBody(std::string_view body, std::span<const Field> fields) {
  if (!simdjson::validate_utf8(body)) return errs::Platform("invalid UTF-8 in JSON input");
  if (auto err = SyntaxChecker(body).Check()) return err;
  const std::string_view kind = TopLevelKind(body);
  if (kind == "null") return nullptr;
  if (kind != "object") {
    return errs::Platform(text::Format("cannot unmarshal %s into a message object", kind));
  }

  simdjson::padded_string padded(body);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return SyntaxError(e);
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return SyntaxError(e);
  return DecodeFields(obj, fields);
}

template <size_t N>
errs::Error DecodeInto(std::string_view body, Common* r, const Field (&extra)[N]) {
  Field fields[N + 2] = {U32("id", &r->Id), U32("type", &r->Type)};
  for (size_t i = 0; i < N; ++i) fields[i + 2] = extra[i];
  return DecodeBody(body, fields);
}

}  // namespace

errs::Error Unmarshal(std::string_view body, Common* r) {
  const Field fields[] = {U32("id", &r->Id), U32("type", &r->Type)};
  return DecodeBody(body, fields);
}

errs::Error Unmarshal(std::string_view body, LogRequest* r) {
  const Field extra[] = {U32("severity", &r->Severity), Str("message", &r->Message)};
  return DecodeInto(body, r, extra);
}

errs::Error Unmarshal(std::string_view body, RegisterRequest* r) {
  const Field extra[] = {Str("version", &r->ProtocolVersion)};
  return DecodeInto(body, r, extra);
}

errs::Error Unmarshal(std::string_view body, RegisterResponse* r) {
  const Field extra[] = {Str("name", &r->Name), Strs("metrics", &r->Metrics),
                         U32("interfaces", &r->Interfaces), Str("error", &r->Error)};
  return DecodeInto(body, r, extra);
}

errs::Error Unmarshal(std::string_view body, ValidateRequest* r) {
  const Field extra[] = {Raw("private_options", &r->PrivateOptions)};
  return DecodeInto(body, r, extra);
}

errs::Error Unmarshal(std::string_view body, ValidateResponse* r) {
  const Field extra[] = {Str("error", &r->Error)};
  return DecodeInto(body, r, extra);
}

errs::Error Unmarshal(std::string_view body, ConfigureRequest* r) {
  const Field extra[] = {Global("global_options", &r->GlobalOptions),
                         Raw("private_options", &r->PrivateOptions)};
  return DecodeInto(body, r, extra);
}

errs::Error Unmarshal(std::string_view body, ExportRequest* r) {
  const Field extra[] = {Str("key", &r->Key), Strs("parameters", &r->Params),
                         I64("timeout", &r->Timeout)};
  return DecodeInto(body, r, extra);
}

errs::Error Unmarshal(std::string_view body, ExportResponse* r) {
  const Field extra[] = {Raw("value", &r->Value), Str("error", &r->Error)};
  return DecodeInto(body, r, extra);
}

}  // namespace sdk::comms
