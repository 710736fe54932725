/*
 * Checks the byte-exact JSON of the agent message records in both directions, and the names given
 * to their type codes. Encoding tests fill records by hand and compare the text that Encode gets
 * from Marshal. Most decoding tests run a body through Decode, which calls Unmarshal and then
 * encodes the record again, so their expected texts also depend on the encoder being right. Each
 * table row stands alone and the tests share no state, so rows can be added or reordered freely.
 * The nesting cases take their limit from json::kMaxDepth.
 */
#include "sdk/plugin/comms/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/json/syntax.h"

namespace sdk::comms {
namespace {

// The codes are plain numbers instead of the header's constants, so renumbering a message type
// shows up here as a change of the wire protocol. 0 and 13 lie just outside the known range 1 to
// 12, and UINT32_MAX catches a lookup that indexes a table without a bounds check.
TEST(GetRequestNameTest, NamesEveryCodeAndNothingElse) {
  const struct {
    uint32_t code;
    std::string_view name;
  } kCases[] = {
      {0, ""},
      {1, "Log Request"},
      {2, "Register Request"},
      {3, "Register Response"},
      {4, "Start Request"},
      {5, "Terminate Request"},
      {6, "Export Request"},
      {7, "Export Response"},
      {8, "Configure Request"},
      {9, "Validate Request"},
      {10, "Validate Response"},
      {11, "Period Request"},
      {12, "Period Response"},
      {13, ""},
      {UINT32_MAX, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(GetRequestName(c.code), c.name) << "code " << c.code;
  }
}

// Deduces the exact record type so that the matching Marshal overload is picked. Naming Common as
// the type for a LogRequest would select the Common overload and lose severity and message.
template <typename R>
std::string Encode(const R& r) {
  // Marshal appends to its output, so the string starts empty here to hold one record and nothing
  // else.
  std::string out;
  Marshal(r, out);
  return out;
}

// The records come in pairs or small families, a bare one and a filled one, to show for each
// member whether its zero value is written, written as null or left out. Fields are assigned one
// by one because designated initializers cannot name the members inherited from Common.
TEST(MarshalTest, WritesCompactMembersInOrderAndOmitsEmptyOnes) {
  LogRequest log;
  log.Type = kLogRequestType;
  log.Severity = 2;
  log.Message = "cannot fetch data";

  // Severity and Message stay at their zero values, and the expected text still holds "severity":0
  // and "message":"".
  LogRequest emptyLog;
  emptyLog.Type = kLogRequestType;

  RegisterRequest reg;
  reg.Id = 1;
  reg.Type = kRegisterRequestType;
  reg.ProtocolVersion = "6.4.0";

  // With nothing but Id and Type set, the result is {"id":1,"type":3,"name":""}: the empty name
  // stays while metrics, interfaces and error disappear.
  RegisterResponse bareReg;
  bareReg.Id = 1;
  bareReg.Type = kRegisterResponseType;

  RegisterResponse fullReg;
  fullReg.Id = 1;
  fullReg.Type = kRegisterResponseType;
  fullReg.Name = "DockerSwarm";
  // One flat list, here a key followed by its description. It is written as a single array in the
  // same order, without any grouping into pairs.
  fullReg.Metrics = {"swarm.service.tasks", "Number of tasks."};
  fullReg.Interfaces = 5;
  fullReg.Error = "Refused.";

  // A refusal still carries the empty name in front of the error, since the name does not depend
  // on whether an error is set.
  RegisterResponse errorReg;
  errorReg.Id = 1;
  errorReg.Type = kRegisterResponseType;
  errorReg.Error = "Refused.";

  // Options without a value are written as "private_options":null. This differs from the value of
  // an Export Response, whose member vanishes when it is absent.
  ValidateRequest noOptions;
  noOptions.Id = 2;
  noOptions.Type = kValidateRequestType;

  // Copying keeps Id and Type, so the two expected texts differ in the options alone.
  ValidateRequest withOptions = noOptions;
  // This is JSON text, not a text value: it goes into the message as an object, with no quotes
  // around it and no escaping of the quotes inside.
  withOptions.PrivateOptions = R"({"a":[1,"x"]})";

  ValidateResponse okValidate;
  okValidate.Id = 2;
  okValidate.Type = kValidateResponseType;

  ValidateResponse failedValidate = okValidate;
  failedValidate.Error = "Bad options.";

  ConfigureRequest bareConfigure;
  bareConfigure.Id = 3;
  bareConfigure.Type = kConfigureRequestType;

  ConfigureRequest fullConfigure = bareConfigure;
  // Both nested members are set to non-zero values to show their order and their capitalised
  // names. The bare record above has no nested record at all and gives "global_options":null.
  fullConfigure.GlobalOptions = GlobalOptions{.Timeout = 3, .SourceIP = "10.0.0.1"};
  // Raw JSON again: the four characters become the boolean true. A text would need its own quotes
  // inside the string.
  fullConfigure.PrivateOptions = "true";

  // Params and Timeout are both left at zero but are treated differently: "parameters" is dropped,
  // while "timeout":0 is written.
  ExportRequest bareExport;
  bareExport.Id = 4;
  bareExport.Type = kExportRequestType;
  bareExport.Key = "swarm.stacks.discovery";

  ExportRequest fullExport = bareExport;
  fullExport.Key = "swarm.service.tasks";
  // The empty second element must survive, because parameters are told apart by position. The list
  // is left out when it has no elements, not when an element is empty.
  fullExport.Params = {"web", ""};
  // The lowest int64 has no positive counterpart in the same type, so an encoder that negates the
  // number before printing its digits would overflow here.
  fullExport.Timeout = INT64_MIN;

  ExportResponse numberValue;
  numberValue.Id = 4;
  numberValue.Type = kExportResponseType;
  numberValue.Value = "42";

  // The value is the two quote characters, the JSON form of an empty text. It must still be
  // written as "value":"", because emptiness of the text does not mean absence of the value.
  ExportResponse emptyText = numberValue;
  emptyText.Value = R"("")";

  ExportResponse failed = numberValue;
  // Resetting the optional is what removes the member. The copy still held 42, which would
  // otherwise be written next to the error.
  failed.Value.reset();
  failed.Error = "Cannot fetch data.";

  // With neither value nor error the message shrinks to id and type, so a receiver gets no
  // "value":null in this case.
  ExportResponse nothing = failed;
  nothing.Error.clear();

  const struct {
    std::string_view name;
    // Owns its text, since Encode returns a temporary and a view of it would dangle once the table
    // is built. The expected texts are literals, so views are enough for them.
    std::string got;
    std::string_view want;
  } kCases[] = {
      {"common", Encode(Common{.Id = UINT32_MAX, .Type = kStartRequestType}),
       R"({"id":4294967295,"type":4})"},
      {"log", Encode(log), R"({"id":0,"type":1,"severity":2,"message":"cannot fetch data"})"},
      {"log always writes severity and message", Encode(emptyLog),
       R"({"id":0,"type":1,"severity":0,"message":""})"},
      {"register request", Encode(reg), R"({"id":1,"type":2,"version":"6.4.0"})"},
      {"register response keeps an empty name only", Encode(bareReg),
       R"({"id":1,"type":3,"name":""})"},
      {"register response full", Encode(fullReg),
       R"({"id":1,"type":3,"name":"DockerSwarm","metrics":["swarm.service.tasks",)"
       R"("Number of tasks."],"interfaces":5,"error":"Refused."})"},
      {"register response error only", Encode(errorReg),
       R"({"id":1,"type":3,"name":"","error":"Refused."})"},
      {"validate request without options", Encode(noOptions),
       R"({"id":2,"type":9,"private_options":null})"},
      {"validate request options as is", Encode(withOptions),
       R"({"id":2,"type":9,"private_options":{"a":[1,"x"]}})"},
      {"validate response ok", Encode(okValidate), R"({"id":2,"type":10})"},
      {"validate response error", Encode(failedValidate),
       R"({"id":2,"type":10,"error":"Bad options."})"},
      {"configure request without options", Encode(bareConfigure),
       R"({"id":3,"type":8,"global_options":null,"private_options":null})"},
      {"configure request full", Encode(fullConfigure),
       R"({"id":3,"type":8,"global_options":{"Timeout":3,"SourceIP":"10.0.0.1"},)"
       R"("private_options":true})"},
      {"export request without parameters", Encode(bareExport),
       R"({"id":4,"type":6,"key":"swarm.stacks.discovery","timeout":0})"},
      {"export request full", Encode(fullExport),
       R"({"id":4,"type":6,"key":"swarm.service.tasks","parameters":["web",""],)"
       R"("timeout":-9223372036854775808})"},
      {"export response number", Encode(numberValue), R"({"id":4,"type":7,"value":42})"},
      {"export response empty text is still a value", Encode(emptyText),
       R"({"id":4,"type":7,"value":""})"},
      {"export response error", Encode(failed),
       R"({"id":4,"type":7,"error":"Cannot fetch data."})"},
      {"export response with neither", Encode(nothing), R"({"id":4,"type":7})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(MarshalTest, EscapesTexts) {
  const struct {
    std::string_view name;
    // A std::string rather than a view or pointer so that a row can hold a NUL:
    // std::string("a\0b", 3) states its length, while construction from the bare literal would
    // stop after the a.
    std::string message;
    std::string_view want;
  } kCases[] = {
      {"html characters", "<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"invalid UTF-8", "a\xff\xc3z", R"("a\ufffd\ufffdz")"},
      {"control characters", std::string("\n\r\t\x01\x1f", 5), R"("\n\r\t\u0001\u001f")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"quote and backslash", R"(say "C:\")", R"("say \"C:\\\"")"},
      {"other text unchanged", "Stack \xc3\xa9t\xc3\xa9 /x", "\"Stack \xc3\xa9t\xc3\xa9 /x\""},
  };
  for (const auto& c : kCases) {
    LogRequest r;
    r.Type = kLogRequestType;
    r.Message = c.message;
    EXPECT_EQ(Encode(r), R"({"id":0,"type":1,"severity":0,"message":)" + std::string(c.want) + "}")
        << c.name;

    // Texts in lists and member values go through the same escaping.
    RegisterResponse reg;
    reg.Name = c.message;
    // The same text is placed in the name and inside the list, so a list writer with an escaping
    // path of its own would be caught. Type is not set, hence "type":0 in the expected text.
    reg.Metrics = {c.message};
    EXPECT_EQ(Encode(reg), R"({"id":0,"type":0,"name":)" + std::string(c.want) + R"(,"metrics":[)" +
                               std::string(c.want) + "]}")
        << c.name;
  }
}

// Decodes body into R and re-encodes the record, so one table can show every
// field of every record; an error gives "error: <text>".
template <typename R>
std::string Decode(std::string_view body) {
  // R cannot be deduced from the body, so callers name it, as in Decode<Common>.
  errs::Result<R> r = Unmarshal<R>(body);
  // The error must be handled before the record is read, since a failed result holds no record to
  // encode.
  if (!r.ok()) return "error: " + r.error()->Error();
  // The output is in normal form: {"ID":7} comes back as {"id":7,"type":0}. Differences that the
  // encoder drops stay hidden, for example between an empty list and a missing one.
  return Encode(*r);
}

using DecodeFn = std::string (*)(std::string_view);

// Null has two effects: it leaves a number as it was, so {"id":3,"ID":null} keeps 3, but it clears
// a list or raw options set earlier in the same body. Names match without regard to case and after
// unescaping, and the whole name must match, so "idx" does not set the id. When a name repeats,
// the later value replaces the earlier one, lists included.
TEST(UnmarshalTest, ReadsRecords) {
  const struct {
    std::string_view name;
    // Every Decode<R> has the same signature, so rows for different records can share one table
    // through this pointer.
    DecodeFn decode;
    std::string_view body;
    // The re-encoded record, not the body. Raw options lose the white space between tokens but
    // keep their spelling: 1e2, 1.50 and -0 are not normalised, and the two spaces inside "x  y"
    // stay. A null inside parameters becomes an empty text, so ["a",null,"c"] still has three
    // elements.
    std::string_view want;
  } kCases[] = {
      {"common", Decode<Common>, R"({"id":7,"type":4})", R"({"id":7,"type":4})"},
      {"largest id", Decode<Common>, R"({"id":4294967295,"type":0})",
       R"({"id":4294967295,"type":0})"},
      {"white space between tokens", Decode<Common>, " {\n \"id\" : 7 ,\t\"type\":4 }\n",
       R"({"id":7,"type":4})"},
      {"capital names", Decode<Common>, R"({"ID":7,"TYPE":4})", R"({"id":7,"type":4})"},
      {"mixed case names", Decode<Common>, R"({"Id":7,"tYpE":4})", R"({"id":7,"type":4})"},
      {"escaped name", Decode<Common>, R"({"\u0069d":7})", R"({"id":7,"type":0})"},
      {"missing type reads 0", Decode<Common>, R"({"id":7})", R"({"id":7,"type":0})"},
      {"empty object", Decode<Common>, "{}", R"({"id":0,"type":0})"},
      {"top-level null", Decode<Common>, "null", R"({"id":0,"type":0})"},
      {"null members stay zero", Decode<Common>, R"({"id":null,"type":null})",
       R"({"id":0,"type":0})"},
      {"null keeps an earlier value", Decode<Common>, R"({"id":3,"ID":null})",
       R"({"id":3,"type":0})"},
      {"last of a repeated name wins", Decode<Common>, R"({"id":1,"ID":2,"type":3,"type":4})",
       R"({"id":2,"type":4})"},
      {"unknown members ignored", Decode<Common>,
       R"({"x":[1,{"y":null}],"id":1,"idx":9,"type":5,"z":"w"})", R"({"id":1,"type":5})"},
      {"terminate with extra members", Decode<Common>, R"({"id":9,"type":5,"key":"k"})",
       R"({"id":9,"type":5})"},

      {"log", Decode<LogRequest>, R"({"type":1,"Severity":4,"MESSAGE":"a\u003cb\n\u2028é"})",
       R"({"id":0,"type":1,"severity":4,"message":"a\u003cb\n\u2028é"})"},
      {"register request", Decode<RegisterRequest>, R"({"id":1,"type":2,"version":"6.4.0"})",
       R"({"id":1,"type":2,"version":"6.4.0"})"},
      {"register response", Decode<RegisterResponse>,
       R"({"id":1,"type":3,"name":"n","metrics":["k","D."],"interfaces":5,"error":"E."})",
       R"({"id":1,"type":3,"name":"n","metrics":["k","D."],"interfaces":5,"error":"E."})"},
      {"a later list replaces an earlier one", Decode<RegisterResponse>,
       R"({"metrics":["a","b"],"Metrics":["c"]})",
       R"({"id":0,"type":0,"name":"","metrics":["c"]})"},
      {"null list empties it", Decode<RegisterResponse>, R"({"metrics":["a"],"metrics":null})",
       R"({"id":0,"type":0,"name":""})"},

      {"validate options object minified", Decode<ValidateRequest>,
       R"({"id":2,"type":9,"private_options": { "a" : [ 1, 2 ], "b":"x  y" } })",
       R"({"id":2,"type":9,"private_options":{"a":[1,2],"b":"x  y"}})"},
      {"validate options kept as written", Decode<ValidateRequest>,
       R"({"private_options":[1e2, 1.50, "\u003c", -0]})",
       R"({"id":0,"type":0,"private_options":[1e2,1.50,"\u003c",-0]})"},
      {"validate options text", Decode<ValidateRequest>, R"({"private_options": "s" })",
       R"({"id":0,"type":0,"private_options":"s"})"},
      {"validate options number", Decode<ValidateRequest>, R"({"private_options":-12.5e3})",
       R"({"id":0,"type":0,"private_options":-12.5e3})"},
      {"validate options boolean", Decode<ValidateRequest>, R"({"private_options":false})",
       R"({"id":0,"type":0,"private_options":false})"},
      {"validate options null is no value", Decode<ValidateRequest>,
       R"({"private_options":{"a":1},"private_options":null})",
       R"({"id":0,"type":0,"private_options":null})"},
      {"validate options missing", Decode<ValidateRequest>, R"({"id":2})",
       R"({"id":2,"type":0,"private_options":null})"},
      {"validate response", Decode<ValidateResponse>, R"({"id":2,"type":10,"error":"E."})",
       R"({"id":2,"type":10,"error":"E."})"},

      {"configure", Decode<ConfigureRequest>,
       R"({"id":3,"type":8,"global_options":{"Timeout":30,"SourceIP":"::1","Other":1},)"
       R"("private_options":{}})",
       R"({"id":3,"type":8,"global_options":{"Timeout":30,"SourceIP":"::1"},)"
       R"("private_options":{}})"},
      {"configure nested names without case", Decode<ConfigureRequest>,
       R"({"GLOBAL_OPTIONS":{"timeout":-5,"sourceip":"a"}})",
       R"({"id":0,"type":0,"global_options":{"Timeout":-5,"SourceIP":"a"},"private_options":null})"},
      {"configure empty global options is a record", Decode<ConfigureRequest>,
       R"({"global_options":{}})",
       R"({"id":0,"type":0,"global_options":{"Timeout":0,"SourceIP":""},"private_options":null})"},
      {"configure null global options is none", Decode<ConfigureRequest>,
       R"({"global_options":null})",
       R"({"id":0,"type":0,"global_options":null,"private_options":null})"},

      {"export", Decode<ExportRequest>,
       R"({"id":4,"type":6,"key":"swarm.service.tasks","parameters":["web","a\"b"],)"
       R"("timeout":3000000000})",
       R"({"id":4,"type":6,"key":"swarm.service.tasks","parameters":["web","a\"b"],)"
       R"("timeout":3000000000})"},
      {"export timeout limits", Decode<ExportRequest>, R"({"timeout":-9223372036854775808})",
       R"({"id":0,"type":0,"key":"","timeout":-9223372036854775808})"},
      {"export timeout largest", Decode<ExportRequest>, R"({"timeout":9223372036854775807})",
       R"({"id":0,"type":0,"key":"","timeout":9223372036854775807})"},
      {"export null parameter reads as empty text", Decode<ExportRequest>,
       R"({"parameters":["a",null,"c"]})",
       R"({"id":0,"type":0,"key":"","parameters":["a","","c"],"timeout":0})"},
      {"export empty parameters", Decode<ExportRequest>, R"({"parameters":[]})",
       R"({"id":0,"type":0,"key":"","timeout":0})"},
      {"export response value", Decode<ExportResponse>, R"({"id":4,"type":7,"value":42})",
       R"({"id":4,"type":7,"value":42})"},
      {"export response empty text value", Decode<ExportResponse>, R"({"value":""})",
       R"({"id":0,"type":0,"value":""})"},
      {"export response null value is none", Decode<ExportResponse>,
       R"({"value":null,"error":"E."})", R"({"id":0,"type":0,"error":"E."})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.decode(c.body), c.want) << c.name << ": " << c.body;
  }
}

// Integers are judged by spelling as well as range: 1.0 and 1e2 are refused although they are
// whole, and -0 is refused for an unsigned field. The limits are tried one step outside, with
// 4294967296 for uint32 and one beyond each end of int64. An empty body is an error, unlike the
// body null, which reads as an empty record.
TEST(UnmarshalTest, RefusesUndecodableBodies) {
  const struct {
    std::string_view name;
    DecodeFn decode;
    std::string_view body;
    // Given without the prefix that Decode adds. Fields appear under the record's own spelling, so
    // "TYPE" in the body is reported as "type", and nested ones as a path such as
    // "global_options.Timeout". A wrong list is reported as []string, a wrong element as string.
    std::string_view want;
  } kCases[] = {
      {"empty body", Decode<Common>, "", "unexpected end of JSON input"},
      {"white space only", Decode<Common>, " \n", "unexpected end of JSON input"},
      {"array at the top", Decode<Common>, "[1]", "cannot unmarshal array into a message object"},
      {"text at the top", Decode<Common>, R"("x")",
       "cannot unmarshal string into a message object"},
      {"number at the top", Decode<Common>, "7", "cannot unmarshal number 7 into a message object"},
      {"unterminated object", Decode<Common>, R"({"id":1)", "unexpected end of JSON input"},

      {"text for an integer", Decode<Common>, R"({"id":"1"})",
       R"(cannot unmarshal string into field "id" of type uint32)"},
      {"boolean for an integer", Decode<Common>, R"({"TYPE":true})",
       R"(cannot unmarshal bool into field "type" of type uint32)"},
      {"object for an integer", Decode<Common>, R"({"type":{}})",
       R"(cannot unmarshal object into field "type" of type uint32)"},
      {"negative", Decode<Common>, R"({"id":-1})",
       R"(cannot unmarshal number -1 into field "id" of type uint32)"},
      {"negative zero", Decode<Common>, R"({"id":-0})",
       R"(cannot unmarshal number -0 into field "id" of type uint32)"},
      {"too large for uint32", Decode<Common>, R"({"id":4294967296})",
       R"(cannot unmarshal number 4294967296 into field "id" of type uint32)"},
      {"far too large for uint32", Decode<Common>, R"({"id":18446744073709551616})",
       R"(cannot unmarshal number 18446744073709551616 into field "id" of type uint32)"},
      {"fraction", Decode<Common>, R"({"id":1.5})",
       R"(cannot unmarshal number 1.5 into field "id" of type uint32)"},
      {"whole number with a fraction part", Decode<Common>, R"({"id":1.0})",
       R"(cannot unmarshal number 1.0 into field "id" of type uint32)"},
      {"exponent", Decode<Common>, R"({"id":1e2})",
       R"(cannot unmarshal number 1e2 into field "id" of type uint32)"},
      {"severity negative", Decode<LogRequest>, R"({"severity":-3})",
       R"(cannot unmarshal number -3 into field "severity" of type uint32)"},
      {"interfaces fraction", Decode<RegisterResponse>, R"({"interfaces":0.5})",
       R"(cannot unmarshal number 0.5 into field "interfaces" of type uint32)"},

      {"timeout above int64", Decode<ExportRequest>, R"({"timeout":9223372036854775808})",
       R"(cannot unmarshal number 9223372036854775808 into field "timeout" of type int64)"},
      {"timeout below int64", Decode<ExportRequest>, R"({"timeout":-9223372036854775809})",
       R"(cannot unmarshal number -9223372036854775809 into field "timeout" of type int64)"},
      {"timeout exponent", Decode<ExportRequest>, R"({"timeout":3E9})",
       R"(cannot unmarshal number 3E9 into field "timeout" of type int64)"},
      {"timeout text", Decode<ExportRequest>, R"({"timeout":"30"})",
       R"(cannot unmarshal string into field "timeout" of type int64)"},

      {"number for a text", Decode<ExportRequest>, R"({"key":1})",
       R"(cannot unmarshal number 1 into field "key" of type string)"},
      {"array for a text", Decode<RegisterRequest>, R"({"version":["6.4.0"]})",
       R"(cannot unmarshal array into field "version" of type string)"},
      {"parameters not a list", Decode<ExportRequest>, R"({"parameters":"web"})",
       R"(cannot unmarshal string into field "parameters" of type []string)"},
      {"parameters holding a number", Decode<ExportRequest>, R"({"parameters":["web",1]})",
       R"(cannot unmarshal number 1 into field "parameters" of type string)"},
      {"metrics holding an object", Decode<RegisterResponse>, R"({"metrics":[{}]})",
       R"(cannot unmarshal object into field "metrics" of type string)"},
      {"error not a text", Decode<ExportResponse>, R"({"value":1,"error":false})",
       R"(cannot unmarshal bool into field "error" of type string)"},

      {"global options not an object", Decode<ConfigureRequest>, R"({"global_options":[]})",
       R"(cannot unmarshal array into field "global_options" of type object)"},
      {"global timeout text", Decode<ConfigureRequest>, R"({"global_options":{"Timeout":"5"}})",
       R"(cannot unmarshal string into field "global_options.Timeout" of type int64)"},
      {"global timeout overflow", Decode<ConfigureRequest>,
       R"({"global_options":{"Timeout":99999999999999999999}})",
       R"(cannot unmarshal number 99999999999999999999 into field "global_options.Timeout" )"
       R"(of type int64)"},
      {"global source address number", Decode<ConfigureRequest>,
       R"({"global_options":{"SourceIP":1}})",
       R"(cannot unmarshal number 1 into field "global_options.SourceIP" of type string)"},
  };
  for (const auto& c : kCases) {
    // The view is turned into a std::string first because a literal and a string_view cannot be
    // joined with +.
    EXPECT_EQ(c.decode(c.body), "error: " + std::string(c.want)) << c.name << ": " << c.body;
  }
}

// Agent bodies are checked whole: malformed JSON fails the decode even in a
// member that no field reads, and whatever record the body is decoded into.
TEST(UnmarshalTest, RefusesMalformedJsonAnywhere) {
  const struct {
    DecodeFn decode;
    // Owned text, because the nesting row is assembled at run time and a view would outlive the
    // temporary it points to.
    std::string body;
    // Offsets count bytes from 0. In {"id":1} x the closing brace is at 7 and the space at 8,
    // which puts the stray x at 9. In the nesting row the message object adds one level to
    // kMaxDepth arrays, so the body is one level too deep.
    std::string_view want;
  } kCases[] = {
      {Decode<Common>, R"({"id":1} x)", "invalid character 'x' at offset 9 after top-level value"},
      {Decode<Common>, R"({"id":1,"x":[1,]})",
       "invalid character ']' at offset 15 looking for beginning of value"},
      {Decode<ExportRequest>, R"({"key":"k","x":{"a" 1}})",
       "invalid character '1' at offset 20 after object key"},
      {Decode<ConfigureRequest>, R"({"global_options":{"Other":tru}})",
       "invalid character '}' at offset 30 in literal true"},
      {Decode<Common>,
       "{\"x\":" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}",
       "JSON nested too deeply"},
      {Decode<Common>, R"({"x":"abc)", "unexpected end of JSON input"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.decode(c.body), "error: " + std::string(c.want)) << c.body;
  }
}

TEST(UnmarshalTest, AcceptsWhatTheGrammarAllows) {
  const struct {
    std::string_view name;
    DecodeFn decode;
    std::string body;
    std::string_view want;
  } kCases[] = {
      {"integer of any size in an ignored member", Decode<Common>,
       R"({"id":1,"big":123456789012345678901234567890,"huge":1e400})", R"({"id":1,"type":0})"},
      {"numbers beyond doubles kept as written", Decode<ValidateRequest>,
       R"({"private_options":[99999999999999999999,1e400,-0.0E-0]})",
       R"({"id":0,"type":0,"private_options":[99999999999999999999,1e400,-0.0E-0]})"},
      // The message object is the first of the levels allowed.
      {"deepest nesting allowed", Decode<ExportRequest>,
       "{\"x\":" + std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']') +
           ",\"id\":5,\"key\":\"k\"}",
       R"({"id":5,"type":0,"key":"k","timeout":0})"},
      {"invalid UTF-8 in a text", Decode<LogRequest>, "{\"message\":\"a\xff\", \"x\":\"\xc3\"}",
       "{\"id\":0,\"type\":0,\"severity\":0,\"message\":\"a\xef\xbf\xbd\"}"},
      {"lone surrogates in parameters", Decode<ExportRequest>,
       R"({"key":"k","parameters":["\ud800","a\udfffb","\ud83d\ude00"]})",
       "{\"id\":0,\"type\":0,\"key\":\"k\",\"parameters\":[\"\xef\xbf\xbd\",\"a\xef\xbf\xbd"
       "b\","
       "\"\xf0\x9f\x98\x80\"],\"timeout\":0}"},
      {"Kelvin sign in a name", Decode<ExportRequest>, R"({"\u212aey":"k"})",
       R"({"id":0,"type":0,"key":"k","timeout":0})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.decode(c.body), c.want) << c.name;
  }
}

// Looks at the field directly, because going through Decode would escape the text again and could
// hide an error made the same way in both directions.
TEST(UnmarshalTest, UnescapesTexts) {
  errs::Result<LogRequest> r =
      Unmarshal<LogRequest>(R"({"message":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000"})");
  // Stops the test on failure, since the next line reads the record. The error text is evaluated
  // only when the assertion fails.
  ASSERT_TRUE(r.ok()) << r.error()->Error();
  EXPECT_EQ(r->Message, std::string("\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\0", 15));
}

// Calls Unmarshal without the Decode helper, which would reduce the error to its text and hide the
// properties checked here.
TEST(UnmarshalTest, DecoderErrorsArePlatformErrors) {
  errs::Error err = Unmarshal<Common>(R"({"id":-1})").error();
  // A null error would mean the decode succeeded, and the checks below would then dereference it.
  ASSERT_NE(err, nullptr);
  // Rendered unchanged (no capital, no full stop) and not a link of a chain.
  EXPECT_EQ(err->Error(), R"(cannot unmarshal number -1 into field "id" of type uint32)");
  // The decoder's reason is the error's own text: nothing is wrapped beneath it, and no raw error
  // is attached for a caller to extract.
  EXPECT_FALSE(err->HasUnwrap());
  EXPECT_FALSE(err->HasRawError());
}

}  // namespace
}  // namespace sdk::comms
