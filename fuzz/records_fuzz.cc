// The Engine record decoders over arbitrary answers. The first input byte
// picks the decoder ('0' services, '1' tasks, '2' error body, '3' /version),
// the rest is the answer. What a decoder accepts must be one JSON document of
// the kind it reads: an array (or null) with one record per element for the
// lists, an object (or null for the error body) for the others.
#include <simdjson.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/client/records.h"

namespace {

namespace client = swarm::client;
using simdjson::dom::element_type;

// The kind of the document, or nothing when it is not valid JSON.
std::optional<element_type> kindOf(std::string_view body, size_t* elements) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(simdjson::padded_string(body)).get(doc)) return std::nullopt;
  simdjson::dom::array arr;
  if (!doc.get_array().get(arr)) *elements = arr.size();
  return doc.type();
}

template <typename Record>
void list(std::string_view body,
          sdk::errs::Error (*decode)(std::string_view, std::vector<Record>*)) {
  std::vector<Record> out;
  if (decode(body, &out)) return;
  size_t elements = 0;
  const auto kind = kindOf(body, &elements);
  fuzz::Check(kind.has_value(), "a list decoder accepted what is not JSON", fuzz::Show(body));
  if (*kind == element_type::NULL_VALUE) {
    fuzz::Check(out.empty(), "null decoded to records");
    return;
  }
  fuzz::Check(*kind == element_type::ARRAY, "a list decoder accepted what is no array",
              fuzz::Show(body));
  fuzz::Check(out.size() == elements, "one record per element", fuzz::Show(body));
}

void object(std::string_view body, bool nullAllowed, bool accepted) {
  if (!accepted) return;
  size_t elements = 0;
  const auto kind = kindOf(body, &elements);
  fuzz::Check(kind.has_value(), "an object decoder accepted what is not JSON", fuzz::Show(body));
  fuzz::Check(*kind == element_type::OBJECT || (nullAllowed && *kind == element_type::NULL_VALUE),
              "an object decoder accepted another kind of value", fuzz::Show(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = static_cast<uint8_t>(in.Byte() - '0') % 4;
  const std::string_view body = in.Rest();
  switch (which) {
    case 0: list<client::Service>(body, client::DecodeServices); break;
    case 1: list<client::Task>(body, client::DecodeTasks); break;
    case 2: {
      client::ErrorMessage m;
      object(body, true, client::DecodeErrorMessage(body, &m) == nullptr);
      break;
    }
    case 3: {
      client::EngineVersion v;
      object(body, false, client::DecodeVersion(body, &v) == nullptr);
      break;
    }
  }
  return 0;
}
