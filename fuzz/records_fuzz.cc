// The Engine record decoders over arbitrary answers. The first input byte
// picks the decoder ('0' services, '1' tasks, '2' error body, '3' /version),
// the rest is the answer. What a decoder accepts must be a document of the
// kind it reads: an array with one record per element for the lists, an
// object for the others, or null.
#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/client/records.h"

namespace {

namespace client = swarm::client;

// The number of elements when the body is a JSON array that simdjson's DOM
// reads (which refuses numbers beyond 64 bits, so not every valid array).
std::optional<size_t> elements(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::array arr;
  if (parser.parse(simdjson::padded_string(body)).get_array().get(arr)) return std::nullopt;
  return arr.size();
}

// A decoder may skip what is inside members it does not read, so only the
// document's outer shape is certain for every accepted body.
template <typename Record>
void list(std::string_view body,
          sdk::errs::Result<std::vector<Record>> (*decode)(std::string_view)) {
  sdk::errs::Result<std::vector<Record>> decoded = decode(body);
  if (!decoded.ok()) return;
  const std::vector<Record>& out = *decoded;
  const std::string_view t = fuzz::TrimJsonSpace(body);
  if (t == "null") {
    fuzz::Check(out.empty(), "null decoded to records");
    return;
  }
  fuzz::Check(t.size() >= 2 && t.front() == '[' && t.back() == ']',
              "a list decoder accepted what is no array", fuzz::Show(body));
  if (const auto n = elements(body)) {
    fuzz::Check(out.size() == *n, "not one record per element", fuzz::Show(body));
  }
}

// A null at the top decodes to nothing, as for the lists.
void object(std::string_view body, bool accepted) {
  if (!accepted) return;
  const std::string_view t = fuzz::TrimJsonSpace(body);
  fuzz::Check((t.size() >= 2 && t.front() == '{' && t.back() == '}') || t == "null",
              "an object decoder accepted another kind of value", fuzz::Show(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = static_cast<uint8_t>(in.Byte() - '0') % 6;
  const std::string_view body = in.Rest();
  switch (which) {
    case 0:
      list<client::Service>(body, client::DecodeServices);
      break;
    case 1:
      list<client::Task>(body, client::DecodeTasks);
      break;
    case 2:
      object(body, client::DecodeErrorMessage(body).ok());
      break;
    case 3:
      object(body, client::DecodeVersion(body).ok());
      break;
    case 4:
      list<client::Node>(body, client::DecodeNodes);
      break;
    case 5:
      object(body, client::DecodeInfo(body).ok());
      break;
  }
  return 0;
}
