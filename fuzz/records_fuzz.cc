// The Engine record decoders over arbitrary answers. The first input byte
// picks the decoder ('0' services, '1' tasks, '2' error body, '3' /version,
// '4' nodes, '5' /info), the rest is the answer. What a decoder accepts must
// be a document of the kind it reads: an array with one record per element
// for the lists, an object for the others, or null. The lists' scan of the
// index must give what their decode member by member gives, records or
// error text. A service lookup must find what the whole decode has, by the
// lookup rule of the per-service keys, or fail with its text.
#include <simdjson.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/client/records.h"
#include "src/client/testing/show_service.h"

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

// Every member of a record as one text, each text with its length first so
// that no two records read alike.
void put(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}
void put(std::string& out, int64_t n) { put(out, std::to_string(n)); }

std::string show(const client::Service& s) {
  std::string out;
  put(out, client::ShowService(s));
  if (s.Spec.Labels) {
    for (const auto& [k, v] : *s.Spec.Labels) {
      put(out, k);
      put(out, v);
    }
  }
  return out;
}

std::string show(const client::Task& t) {
  std::string out;
  for (const std::string* text : {&t.ID, &t.ServiceID, &t.NodeID, &t.CreatedAt, &t.DesiredState,
                                  &t.Status.State, &t.Status.Timestamp, &t.Status.Err}) {
    put(out, *text);
  }
  put(out, t.Spec.Resources.Reservations.NanoCPUs);
  put(out, t.Spec.Resources.Reservations.MemoryBytes);
  if (t.Status.ContainerStatus) {
    put(out, t.Status.ContainerStatus->ContainerID);
    put(out, t.Status.ContainerStatus->ExitCode);
  }
  return out;
}

std::string show(const client::Node& n) {
  std::string out;
  for (const std::string* text :
       {&n.ID, &n.Spec.Role, &n.Spec.Availability, &n.Description.Hostname,
        &n.Description.Engine.EngineVersion, &n.Status.State, &n.Status.Message, &n.Status.Addr}) {
    put(out, *text);
  }
  put(out, n.Description.Resources.NanoCPUs);
  put(out, n.Description.Resources.MemoryBytes);
  if (n.ManagerStatus) {
    put(out, n.ManagerStatus->Leader ? "leader" : "-");
    put(out, n.ManagerStatus->Reachability);
    put(out, n.ManagerStatus->Addr);
  }
  return out;
}

// The body as a copy without room behind it (the decoder copies it first),
// and as the client hands it over, with room for the decoder's padding (read
// in place).
std::array<std::string, 2> bodyForms(std::string_view body) {
  std::array<std::string, 2> forms{std::string(body), std::string()};
  forms[0].shrink_to_fit();
  forms[1].reserve(body.size() + client::kBodyPadding);
  forms[1] = body;
  return forms;
}

// The scan of the index against the decode member by member: the same
// records or the same error, from a body with and without spare capacity
// (parsed in place, or copied first).
template <typename Record>
void sameAsByMembers(std::string_view body,
                     sdk::errs::Result<std::vector<Record>> (*decode)(const std::string&),
                     sdk::errs::Result<std::vector<Record>> (*byMembers)(std::string_view)) {
  const sdk::errs::Result<std::vector<Record>> want = byMembers(body);
  for (const std::string& form : bodyForms(body)) {
    const std::string* b = &form;
    const sdk::errs::Result<std::vector<Record>> got = decode(*b);
    if (!want.ok()) {
      fuzz::Check(!got.ok(), "the scan accepted what the decode refuses", fuzz::Show(body));
      fuzz::Check(got.error()->Error() == want.error()->Error(),
                  "the scan failed unlike the decode", got.error()->Error());
      continue;
    }
    fuzz::Check(got.ok(), "the scan refused what the decode accepts",
                got.ok() ? std::string() : got.error()->Error());
    fuzz::Check(got->size() == want->size(), "the scan gave another number of records",
                fuzz::Show(body));
    for (size_t i = 0; i < want->size(); ++i) {
      fuzz::Check(show((*got)[i]) == show((*want)[i]), "the scan built another record",
                  show((*got)[i]) + " against " + show((*want)[i]));
    }
  }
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


// The key of the reference: the stack label's value, "_" and the name; the
// name alone without the label or for the stack "standalone".
std::string referenceKey(const client::Service& s) {
  if (s.Spec.Labels) {
    const auto it = s.Spec.Labels->find(std::string(client::kStackNamespaceLabel));
    if (it != s.Spec.Labels->end() && it->second != "standalone") {
      return it->second + "_" + s.Spec.Name;
    }
  }
  return s.Spec.Name;
}

bool matches(std::string_view id, const client::ServiceNames& s) {
  if (id == s.ID || id == s.Name) return true;
  std::string key(s.Name);
  if (s.Stack && *s.Stack != "standalone") key = std::string(*s.Stack) + "_" + key;
  return id == key;
}

// The lookup against the whole decode searched in order, for identifiers
// that match nothing, the first, the last and a later service's key, from a
// body with and without spare capacity.
void lookup(std::string_view body) {
  const sdk::errs::Result<std::vector<client::Service>> all = client::DecodeServices(body);
  std::vector<std::string> ids = {"", "no such service"};
  if (all.ok() && !all->empty()) {
    ids.push_back(all->front().ID);
    ids.push_back(all->back().Spec.Name);
    ids.push_back(referenceKey((*all)[all->size() / 2]));
  }
  for (const std::string& form : bodyForms(body)) {
    const std::string* b = &form;
    for (const std::string& id : ids) {
      const auto found = client::FindService(
          *b, [&id](const client::ServiceNames& s) { return matches(id, s); });
      if (!all.ok()) {
        fuzz::Check(!found.ok(), "a lookup accepted what the decode refuses", fuzz::Show(body));
        fuzz::Check(found.error()->Error() == all.error()->Error(),
                    "a lookup failed unlike the decode", found.error()->Error());
        continue;
      }
      fuzz::Check(found.ok(), "a lookup refused what the decode accepts",
                  found.ok() ? std::string() : found.error()->Error());
      const client::Service* want = nullptr;
      for (const client::Service& s : *all) {
        if (id == s.ID || id == s.Spec.Name || id == referenceKey(s)) {
          want = &s;
          break;
        }
      }
      fuzz::Check(found->has_value() == (want != nullptr), "a lookup found another service",
                  fuzz::Show(body));
      if (want != nullptr) {
        fuzz::Check(client::ShowService(**found) == client::ShowService(*want), "a lookup built another record",
                    client::ShowService(**found) + " against " +
                        client::ShowService(*want));
      }
    }
  }
}

// A null at the top decodes to nothing, as for the lists.
void object(std::string_view body, bool accepted) {
  if (!accepted) return;
  const std::string_view t = fuzz::TrimJsonSpace(body);
  fuzz::Check((t.size() >= 2 && t.front() == '{' && t.back() == '}') || t == "null",
              "an object decoder accepted another kind of value", fuzz::Show(body));
}

// The nodes have no in-place decode; a body without spare capacity is copied.
sdk::errs::Result<std::vector<client::Node>> decodeNodes(const std::string& body) {
  return client::DecodeNodes(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = static_cast<uint8_t>(in.Byte() - '0') % 6;
  const std::string_view body = in.Rest();
  switch (which) {
    case 0:
      list<client::Service>(body, client::DecodeServices);
      sameAsByMembers<client::Service>(body, client::DecodeServicesInPlace,
                                       client::DecodeServicesByMembers);
      lookup(body);
      break;
    case 1:
      list<client::Task>(body, client::DecodeTasks);
      sameAsByMembers<client::Task>(body, client::DecodeTasksInPlace,
                                    client::DecodeTasksByMembers);
      break;
    case 2:
      object(body, client::DecodeErrorMessage(body).ok());
      break;
    case 3:
      object(body, client::DecodeVersion(body).ok());
      break;
    case 4:
      list<client::Node>(body, client::DecodeNodes);
      sameAsByMembers<client::Node>(body, decodeNodes, client::DecodeNodesByMembers);
      break;
    case 5:
      object(body, client::DecodeInfo(body).ok());
      break;
  }
  return 0;
}
