// Each agent message decoder: decode, re-encode, decode again and compare.
// The first input byte picks the record ('0' Common ... '8' Export
// Response, in the order of protocol.h), the rest is the body. Whatever a
// decoder accepts must encode to valid JSON that decodes again to the same
// record (when its texts were valid UTF-8; the encoder replaces invalid
// sequences) and re-encodes to the very same bytes.
#include <simdjson.h>

#include <iterator>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz/fuzz_support.h"
#include "sdk/plugin/comms/protocol.h"

namespace {

namespace comms = sdk::comms;

bool validUtf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// The fields of each record as a tuple, for comparing, and whether every text
// in it is valid UTF-8.
auto fields(const comms::Common& r) { return std::tie(r.Id, r.Type); }
auto fields(const comms::LogRequest& r) { return std::tie(r.Id, r.Type, r.Severity, r.Message); }
auto fields(const comms::RegisterRequest& r) { return std::tie(r.Id, r.Type, r.ProtocolVersion); }
auto fields(const comms::RegisterResponse& r) {
  return std::tie(r.Id, r.Type, r.Name, r.Metrics, r.Interfaces, r.Error);
}
auto fields(const comms::ValidateRequest& r) { return std::tie(r.Id, r.Type, r.PrivateOptions); }
auto fields(const comms::ValidateResponse& r) { return std::tie(r.Id, r.Type, r.Error); }
auto fields(const comms::ConfigureRequest& r) {
  return std::make_tuple(r.Id, r.Type, r.GlobalOptions ? r.GlobalOptions->Timeout : 0,
                         r.GlobalOptions ? r.GlobalOptions->SourceIP : "",
                         r.GlobalOptions.has_value(), r.PrivateOptions);
}
auto fields(const comms::ExportRequest& r) {
  return std::tie(r.Id, r.Type, r.Key, r.Params, r.Timeout);
}
auto fields(const comms::ExportResponse& r) { return std::tie(r.Id, r.Type, r.Value, r.Error); }

bool texts(const std::string& s) { return validUtf8(s); }
bool texts(const std::vector<std::string>& v) {
  for (const auto& s : v) {
    if (!validUtf8(s)) return false;
  }
  return true;
}
template <typename T>
bool texts(const T&) {
  return true;
}
template <typename T>
bool allTexts(const T& r) {
  return std::apply([](const auto&... f) { return (texts(f) && ...); }, fields(r));
}

template <typename Record>
void roundTrip(std::string_view body) {
  const sdk::errs::Result<Record> decoded = comms::Unmarshal<Record>(body);
  if (!decoded.ok()) return;  // refused: nothing to compare
  const Record& first = *decoded;
  std::string encoded;
  comms::Marshal(first, encoded);
  fuzz::Check(fuzz::ValidJson(encoded), "encoding is not valid JSON", fuzz::Show(encoded));
  const sdk::errs::Result<Record> redecoded = comms::Unmarshal<Record>(encoded);
  if (!redecoded.ok()) {
    fuzz::Fail("the encoding does not decode again",
               redecoded.error()->Error() + " in " + fuzz::Show(encoded));
  }
  const Record& second = *redecoded;
  if (allTexts(first)) {
    fuzz::Check(fields(first) == fields(second), "decoding the encoding gives another record",
                fuzz::Show(body) + " -> " + fuzz::Show(encoded));
  }
  std::string again;
  comms::Marshal(second, again);
  fuzz::Check(again == encoded, "the record encodes differently the second time",
              fuzz::Show(encoded) + " -> " + fuzz::Show(again));
}

// In the order of protocol.h, picked by the input's first byte.
constexpr void (*kRecords[])(std::string_view) = {
    roundTrip<comms::Common>,           roundTrip<comms::LogRequest>,
    roundTrip<comms::RegisterRequest>,  roundTrip<comms::RegisterResponse>,
    roundTrip<comms::ValidateRequest>,  roundTrip<comms::ValidateResponse>,
    roundTrip<comms::ConfigureRequest>, roundTrip<comms::ExportRequest>,
    roundTrip<comms::ExportResponse>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // Counted from '0' so that a seed reads "7{...}" for an Export Request.
  const uint8_t which = static_cast<uint8_t>(in.Byte() - '0') % std::size(kRecords);
  kRecords[which](in.Rest());
  return 0;
}
