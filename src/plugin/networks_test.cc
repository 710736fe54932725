// swarm.networks.usage against the answers of a real four-node swarm whose
// two small networks the Engine itself had just refused one more task on,
// and against small hand-made answers for the rules one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sdk/plugin/container/interface.h"
#include "sdk/text/json.h"
#include "src/plugin/plugin.h"
#include "src/plugin/testing/canned_querier.h"
#include "src/plugin/testing/registered_plugin.h"

namespace swarm::plugin {
namespace {

using canned::CannedAnswer;
using canned::CannedQuerier;

// The handler reads networks, services and tasks in this order and stops at the first failure. The
// tests compare what the querier was asked with these constants, so a change in the order of the
// reads shows up here.
const canned::Query kNetworks{"networks", std::nullopt};
const canned::Query kServices{"services", std::nullopt};
const canned::Query kTasks{"tasks", std::nullopt};

// Binds the directory of the recording, so a test passes only the bare name of an answer.
std::string recorded(const std::string& name) {
  return canned::recorded("real-swarm/networks", name);
}

// What one export gave. An error leaves the value empty, and a value leaves the error empty, so
// tests that expect success check both.
struct Outcome {
  std::string value;
  std::string error;  // rendered; empty when there was none
};

// Runs the key through the registered plugin's Export, so lookup, parameter count and error
// wrapping are covered along with the handler. Each call of usage() swaps in a new querier, which
// keeps one call's questions out of the next.
class NetworksUsageTest : public ::testing::Test {
 protected:
  // Shorthand for three reads that all succeed. The nullopt in each answer stands where a failing
  // read carries its error text.
  Outcome usage(const std::string& networks, const std::string& services,
                const std::string& tasks) {
    return usage({{kNetworks, networks, std::nullopt},
                  {kServices, services, std::nullopt},
                  {kTasks, tasks, std::nullopt}});
  }

  // Takes the answers as a list, which may be shorter than three when the handler is expected to
  // stop early.
  Outcome usage(std::vector<CannedAnswer> answers) {
    querier_ = std::make_shared<CannedQuerier>(std::move(answers));
    // Must come before Export, which hands the plugin's current client to the handler.
    canned::registered().client = querier_;
    // Export ignores the context it is given and sets its own deadline, so the number here does
    // not limit the reads.
    sdk::container::ExportCtx ctx(3000);
    auto [value, err] = canned::registered().Export("swarm.networks.usage", {}, ctx);
    // The rendered text has a capital first letter and a closing full stop, as in "Failed to
    // execute handler: engine trouble.", though Export wraps with a lower-case prefix.
    if (err) return {"", err->Error()};
    const std::string* text = std::get_if<std::string>(&value);
    // ADD_FAILURE records the failure but does not leave the function, so the return below still
    // has to cope with a null pointer.
    if (text == nullptr) ADD_FAILURE() << "not a text";
    return {text ? *text : "", ""};
  }

  // Shared with the plugin and kept here so that a test can read asked() after the export.
  std::shared_ptr<CannedQuerier> querier_;
};

// The recorded swarm (testdata/real-swarm/networks/README.md): on probe28
// (/28) and net27 (/27) the Engine had left one task in "new" with every
// address taken; the ingress network has a service with a published port.
TEST_F(NetworksUsageTest, RecordedSwarmWhereTheEngineRefusedATask) {
  const Outcome o = usage(recorded("networks"), recorded("services"), recorded("tasks"));
  EXPECT_EQ(o.error, "");
  // net27: 32 addresses less network, broadcast and gateway leave 29, and 23 + 3 + 3 take them
  // all. probe28: 16 - 3 = 13, taken by 8 + 4 + 1. ingress: 256 - 3 = 253, less 2 + 1 + 4 = 7,
  // leaves 246; its 4 nodes are all those of the swarm, not just the ones that run its 2 tasks.
  EXPECT_EQ(o.value,
            R"([{"id":"gu0e23plf34pkewff4jl4ycds","name":"net27","driver":"overlay",)"
            R"("ingress":false,"subnets":["10.51.0.0/27"],"capacity":29,"used":29,)"
            R"("used_tasks":23,"used_services":3,"used_nodes":3,"free":0,"tasks_waiting":1},)"
            R"({"id":"jhgxixt19brkdtm5o916hd1wq","name":"ingress","driver":"overlay",)"
            R"("ingress":true,"subnets":["10.0.0.0/24"],"capacity":253,"used":7,)"
            R"("used_tasks":2,"used_services":1,"used_nodes":4,"free":246,"tasks_waiting":0},)"
            R"({"id":"q8gjrh3polgw9t4hkk2o8vc9n","name":"probe28","driver":"overlay",)"
            R"("ingress":false,"subnets":["10.50.0.0/28"],"capacity":13,"used":13,)"
            R"("used_tasks":8,"used_services":4,"used_nodes":1,"free":0,"tasks_waiting":1}])");
  const std::vector<canned::Query> three = {kNetworks, kServices, kTasks};
  // One read of each list serves all networks; nothing is asked again per network or per service.
  EXPECT_EQ(querier_->asked(), three);
}

// One swarm network "n" (ID "N1") with the given IPAM configs.
std::string network(const std::string& configs, const std::string& extra = "") {
  // The configs go in as raw JSON, so a case can also pass null or malformed subnets.
  return R"([{"Name":"n","Id":"N1","Driver":"overlay","Scope":"swarm","IPAM":{"Config":)" +
         configs + "}" + extra + "}]";
}

TEST_F(NetworksUsageTest, CapacityOfSubnets) {
  struct Case {
    const char* name;
    std::string configs;
    // The subnets are echoed even when they do not parse and add nothing to the capacity.
    const char* want;  // capacity, and the subnets as given
  };
  // Worked sizes: a /24 gives 256 - 3 = 253, or 254 when the gateway is absent, outside, or on the
  // already reserved broadcast address. /28 and /27 give 13 + 29 = 42. A /30 with its gateway
  // gives 4 - 3 = 1, and a /32 gives 0 because its one address is the network address. An IPv6
  // /120 loses only the network address and the gateway: 254. From 64 host bits on, the handler
  // returns the maximum before it shifts, since a 64-bit value cannot be shifted by 64.
  const Case cases[] = {
      {"a /24 with its gateway", R"([{"Subnet":"10.0.1.0/24","Gateway":"10.0.1.1"}])",
       R"("subnets":["10.0.1.0/24"],"capacity":253)"},
      {"no gateway", R"([{"Subnet":"10.0.1.0/24"}])", R"("subnets":["10.0.1.0/24"],"capacity":254)"},
      {"a gateway outside the subnet", R"([{"Subnet":"10.0.1.0/24","Gateway":"10.0.2.1"}])",
       R"("subnets":["10.0.1.0/24"],"capacity":254)"},
      {"a gateway on the broadcast address", R"([{"Subnet":"10.0.1.0/24","Gateway":"10.0.1.255"}])",
       R"("subnets":["10.0.1.0/24"],"capacity":254)"},
      {"two subnets add up",
       R"([{"Subnet":"10.0.1.0/28","Gateway":"10.0.1.1"},{"Subnet":"10.0.2.0/27","Gateway":"10.0.2.1"}])",
       R"("subnets":["10.0.1.0/28","10.0.2.0/27"],"capacity":42)"},
      {"a /30 and a /32", R"([{"Subnet":"10.0.1.0/30","Gateway":"10.0.1.1"},{"Subnet":"10.0.3.7/32"}])",
       R"("subnets":["10.0.1.0/30","10.0.3.7/32"],"capacity":1)"},
      {"IPv6 keeps its last address", R"([{"Subnet":"fd00::/120","Gateway":"fd00::1"}])",
       R"("subnets":["fd00::/120"],"capacity":254)"},
      {"an IPv6 /64 saturates", R"([{"Subnet":"fd00::/64","Gateway":"fd00::1"}])",
       R"("subnets":["fd00::/64"],"capacity":18446744073709551615)"},
      {"and so does its sum with another subnet",
       R"([{"Subnet":"10.0.1.0/24"},{"Subnet":"fd00::/48"}])",
       R"("subnets":["10.0.1.0/24","fd00::/48"],"capacity":18446744073709551615)"},
      {"subnets that do not parse count nothing",
       R"([{"Subnet":"10.0.1.0"},{"Subnet":"10.0.1.0/33"},{"Subnet":"x/24"},{"Subnet":"10.0.0.0/"}])",
       R"("subnets":["10.0.1.0","10.0.1.0/33","x/24","10.0.0.0/"],"capacity":0)"},
      {"no configs", "null", R"("subnets":[],"capacity":0)"},
  };
  for (const Case& c : cases) {
    // The expectations below do not stop the loop, so the trace is what tells which case failed.
    SCOPED_TRACE(c.name);
    const Outcome o = usage(network(c.configs), "[]", "[]");
    EXPECT_EQ(o.error, "");
    EXPECT_NE(o.value.find(c.want), std::string::npos) << o.value;
  }
  // Free follows a saturated capacity.
  EXPECT_NE(usage(network(R"([{"Subnet":"fd00::/64"}])"), "[]", "[]")
                .value.find(R"("free":18446744073709551615,)"),
            std::string::npos);
}

// A task of service S on node `node` in `state` with desired state `desired`,
// attached to N1 with `addresses` ("" for no attachment) and asking for
// `targets`.
std::string task(const std::string& node, const std::string& state, const std::string& desired,
                 const std::string& addresses, const std::string& targets = R"([{"Target":"N1"}])") {
  // Every task has the ID "t" and the service "S". The handler counts list entries and never looks
  // at task IDs, so several of these in one list still count one by one.
  std::string t = R"({"ID":"t","ServiceID":"S","NodeID":")" + node + R"(","DesiredState":")" +
                  desired + R"(","Status":{"State":")" + state + R"("},"Spec":{"Networks":)" +
                  targets + "}";
  // "" leaves the attachment out, while "[]" attaches the task to N1 with no addresses. The
  // handler treats both as having no address, so both can wait.
  if (!addresses.empty()) {
    t += R"(,"NetworksAttachments":[{"Network":{"ID":"N1"},"Addresses":)" + addresses + "}]";
  }
  return t + "}";
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The output is longer than the opening bracket once an item is in, which is when a comma is
  // due. No items give "[]".
  for (const std::string& i : items) out += (out.size() > 1 ? "," : "") + i;
  return out + "]";
}

// A task gives its address back only when both states are past "running". In the "still held" case
// each of the four tasks fails that test: 4 task addresses, 1 VIP and nodes A and B make 7,
// leaving 6 of 13. The pending task has no node, so it adds none.
TEST_F(NetworksUsageTest, WhatHoldsAnAddress) {
  // A /28 with its gateway: 16 - 3 = 13 addresses, so used and free add up to 13 until the network
  // is overfull.
  const std::string n = network(R"([{"Subnet":"10.0.1.0/28","Gateway":"10.0.1.1"}])");
  // The VIP takes one address itself and also makes N1 a network that every task of S belongs to,
  // even one with no target.
  const std::string vip = R"([{"ID":"S","Endpoint":{"VirtualIPs":[{"NetworkID":"N1","Addr":"10.0.1.2/28"}]}}])";
  // Many tasks share this text: the handler counts the addresses and does not compare them.
  const std::string a = R"(["10.0.1.3/28"])";
  struct Case {
    const char* name;
    std::string services;
    std::string tasks;
    const char* want;  // from used on
  };
  // Three tasks wait in the waiting case: no attachment, an attachment without addresses, and null
  // targets, which waits through the VIP of S alone. The one desired "shutdown" does not. A
  // network reached by both target and VIP, or by name and ID, counts once per task. The full case
  // is 11 + 1 + 1 = 13. One more address makes 14, and free stays 0 because the handler subtracts
  // only when capacity is greater than used; unsigned subtraction would wrap.
  const Case cases[] = {
      {"nothing", "[]", "[]",
       R"("used":0,"used_tasks":0,"used_services":0,"used_nodes":0,"free":13,"tasks_waiting":0)"},
      {"a running task, its service's VIP and its node", vip, list({task("A", "running", "running", a)}),
       R"("used":3,"used_tasks":1,"used_services":1,"used_nodes":1,"free":10,"tasks_waiting":0)"},
      {"tasks that failed or completed and were shut down give theirs back", vip,
       list({task("A", "failed", "shutdown", a), task("A", "complete", "shutdown", a),
             task("A", "rejected", "remove", a), task("A", "orphaned", "shutdown", a)}),
       R"("used":1,"used_tasks":0,"used_services":1,"used_nodes":0,"free":12,"tasks_waiting":0)"},
      {"still held: a task failed but meant to run, one shutting down, one not yet placed", vip,
       list({task("A", "failed", "running", a), task("B", "running", "shutdown", a),
             task("", "pending", "running", a), task("B", "new", "shutdown", a)}),
       R"("used":7,"used_tasks":4,"used_services":1,"used_nodes":2,"free":6,"tasks_waiting":0)"},
      {"one address for each of a task's addresses, one for each node", vip,
       list({task("A", "running", "running", R"(["10.0.1.3/28","10.0.1.4/28"])"),
             task("A", "running", "running", a), task("B", "running", "running", a)}),
       R"("used":7,"used_tasks":4,"used_services":1,"used_nodes":2,"free":6,"tasks_waiting":0)"},
      {"tasks meant to run without an address wait; others do not", vip,
       list({task("", "new", "running", ""), task("", "new", "running", "[]"),
             task("", "new", "shutdown", ""), task("", "new", "running", "", "null")}),
       R"("used":1,"used_tasks":0,"used_services":1,"used_nodes":0,"free":12,"tasks_waiting":3)"},
      {"a task that names its network by name, twice, waits once", "[]",
       list({task("", "new", "running", "", R"([{"Target":"n"},{"Target":"N1"}])")}),
       R"("used":0,"used_tasks":0,"used_services":0,"used_nodes":0,"free":13,"tasks_waiting":1)"},
      {"a full network", vip,
       list({task("A", "running", "running", R"(["a","b","c","d","e","f","g","h","i","j","k"])"),
             task("", "new", "running", "")}),
       R"("used":13,"used_tasks":11,"used_services":1,"used_nodes":1,"free":0,"tasks_waiting":1)"},
      {"more used than the subnet holds leaves none free", vip,
       list({task("A", "running", "running", R"(["a","b","c","d","e","f","g","h","i","j","k","l"])")}),
       R"("used":14,"used_tasks":12,"used_services":1,"used_nodes":1,"free":0,"tasks_waiting":0)"},
      {"VIPs on other networks or without an address do not count",
       R"([{"ID":"S","Endpoint":{"VirtualIPs":[{"NetworkID":"N2","Addr":"10.9.0.2/24"},{"NetworkID":"N1"}]}},{"ID":"T"}])",
       "[]",
       R"("used":0,"used_tasks":0,"used_services":0,"used_nodes":0,"free":13,"tasks_waiting":0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = usage(n, c.services, c.tasks);
    EXPECT_EQ(o.error, "");
    EXPECT_NE(o.value.find(c.want), std::string::npos) << o.value;
  }
}

// The ingress network: no task names it, its service's published port puts
// a VIP there, and every node has an address on it.
TEST_F(NetworksUsageTest, IngressCountsEveryNodeAndTheTasksOfPublishedServices) {
  const std::string ingress =
      R"([{"Name":"ingress","Id":"I","Driver":"overlay","Scope":"swarm","Ingress":true,)"
      R"("IPAM":{"Config":[{"Subnet":"10.0.0.0/24","Gateway":"10.0.0.1"}]}}])";
  // Only S has a VIP on the ingress network, so a task of another service can neither belong there
  // nor wait there.
  const std::string services =
      R"([{"ID":"S","Endpoint":{"VirtualIPs":[{"NetworkID":"I","Addr":"10.0.0.6/24"}]}}])";
  // Builds a task without a Spec, hence without targets: only its service's VIP can make it wait.
  // An empty address leaves the attachment out.
  auto onIngress = [](const std::string& service, const std::string& node, const std::string& addr) {
    std::string t = R"({"ServiceID":")" + service + R"(","NodeID":")" + node +
                    R"(","DesiredState":"running","Status":{"State":"running"})";
    if (!addr.empty()) t += R"(,"NetworksAttachments":[{"Network":{"ID":"I"},"Addresses":[")" + addr + R"("]}])";
    return t + "}";
  };
  // The first task holds an address. The second is meant to run, has none and waits. The tasks of
  // U do not wait, but their nodes B and C still count, since ingress takes every node named in
  // the task list.
  const Outcome o = usage(ingress, services,
                          list({onIngress("S", "A", "10.0.0.7/24"), onIngress("S", "", ""),
                                onIngress("U", "B", ""), onIngress("U", "C", "")}));
  EXPECT_EQ(o.error, "");
  // 1 task + 1 VIP + nodes A, B and C = 5, and 253 - 5 = 248. The waiting task names no node and
  // adds none.
  EXPECT_EQ(o.value,
            R"([{"id":"I","name":"ingress","driver":"overlay","ingress":true,)"
            R"("subnets":["10.0.0.0/24"],"capacity":253,"used":5,"used_tasks":1,)"
            R"("used_services":1,"used_nodes":3,"free":248,"tasks_waiting":1}])");
}

TEST_F(NetworksUsageTest, OnlySwarmNetworksInTheEnginesOrder) {
  // B comes before A to show that the output is not sorted. The local bridge is dropped although
  // it has a subnet, and the two swarm networks have no IPAM at all.
  const std::string networks =
      R"([{"Name":"b","Id":"B","Driver":"overlay","Scope":"swarm"},)"
      R"({"Name":"bridge","Id":"L","Driver":"bridge","Scope":"local","IPAM":{"Config":[{"Subnet":"172.17.0.0/16"}]}},)"
      R"({"Name":"a<&>","Id":"A","Driver":"overlay","Scope":"swarm"}])";
  EXPECT_EQ(usage(networks, "[]", "[]").value,
            R"([{"id":"B","name":"b","driver":"overlay","ingress":false,"subnets":[],)"
            R"("capacity":0,"used":0,"used_tasks":0,"used_services":0,"used_nodes":0,"free":0,)"
            R"("tasks_waiting":0},)"
            R"({"id":"A","name":"a\u003c\u0026\u003e","driver":"overlay","ingress":false,)"
            R"("subnets":[],"capacity":0,"used":0,"used_tasks":0,"used_services":0,)"
            R"("used_nodes":0,"free":0,"tasks_waiting":0}])");
  // A JSON null in place of each list counts as an empty list, and the result is an empty list,
  // not null.
  EXPECT_EQ(usage("null", "null", "null").value, "[]");
}

TEST_F(NetworksUsageTest, EngineErrorsAndUndecodableAnswers) {
  const std::string ok = network("[]");
  struct Case {
    const char* name;
    std::vector<CannedAnswer> answers;
    const char* want;
    // How many reads were made, counting the one that failed. It shows that the handler returns at
    // once and asks for nothing further.
    size_t asked;
  };
  // Each case supplies answers only up to the failing read. Decoding is part of each read, so a
  // malformed answer stops the handler just as an Engine error does: bad VirtualIPs end it after 2
  // reads, before the tasks are asked for.
  const Case cases[] = {
      {"the network list fails", {{kNetworks, "", "This node is not a swarm manager."}},
       "Failed to execute handler: This node is not a swarm manager.", 1},
      {"the service list fails",
       {{kNetworks, ok, std::nullopt}, {kServices, "", "engine trouble"}},
       "Failed to execute handler: engine trouble.", 2},
      {"the task list fails",
       {{kNetworks, ok, std::nullopt}, {kServices, "[]", std::nullopt}, {kTasks, "", "engine trouble"}},
       "Failed to execute handler: engine trouble.", 3},
      {"a network list that is no list", {{kNetworks, "{}", std::nullopt}},
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal object into a "
       "list of type NetworkResource.",
       1},
      {"a subnet that is no text", {{kNetworks, network(R"([{"Subnet":24}])"), std::nullopt}},
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal number 24 into "
       "field Subnet of type string.",
       1},
      {"VirtualIPs that are no list",
       {{kNetworks, ok, std::nullopt},
        {kServices, R"([{"Endpoint":{"VirtualIPs":{}}}])", std::nullopt}},
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal object into a "
       "list of type EndpointVirtualIP.",
       2},
      {"addresses that are no texts",
       {{kNetworks, ok, std::nullopt},
        {kServices, "[]", std::nullopt},
        {kTasks, R"([{"NetworksAttachments":[{"Addresses":[1]}]}])", std::nullopt}},
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal number 1 into "
       "field Addresses of type string.",
       3},
      {"a target that is no text",
       {{kNetworks, ok, std::nullopt},
        {kServices, "[]", std::nullopt},
        {kTasks, R"([{"Spec":{"Networks":[{"Target":true}]}}])", std::nullopt}},
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal bool into field "
       "Target of type string.",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to run before the next line, because this call replaces querier_; otherwise the count
    // would be that of the previous case.
    EXPECT_EQ(usage(c.answers).error, c.want);
    EXPECT_EQ(querier_->asked().size(), c.asked);
  }
}

// Texts that need escaping in every member that carries one: the value's
// own escapes, and the frame's string, which must be that text escaped once
// more, byte for byte.
TEST_F(NetworksUsageTest, HostileTextsAreEscapedOnceInTheTextAndOnceMoreInTheFrame) {
  // The backslash sequences here are JSON escapes that the decoder resolves, so the handler works
  // on the real characters. The second subnet does not parse: it is listed but adds no capacity.
  const std::string networks =
      R"([{"Name":"in<g>ress \"q\" \\ \u2028 \u0001 caf\u00e9","Id":"n\\2<&>",)"
      R"("Driver":"over\"lay","Scope":"swarm","IPAM":{"Config":[{"Subnet":"10.0.0.0/30"},)"
      R"({"Subnet":"bad<&>"}]}}])";
  querier_ = std::make_shared<CannedQuerier>(std::vector<CannedAnswer>{
      {kNetworks, networks, std::nullopt},
      {kServices, "[]", std::nullopt},
      {kTasks, "[]", std::nullopt}});
  // Calls the handler directly, not through Export, because the test needs the HandlerResult
  // itself to reach both the text and its Json() form.
  HandlerResult v = canned::registered().metrics.at("swarm.networks.usage")->handler(
      *querier_, std::chrono::steady_clock::now() + std::chrono::seconds(30), {});
  // ASSERT, not EXPECT: the lines below dereference the result, which holds no value after an
  // error.
  ASSERT_TRUE(v.ok()) << v.error()->Error();
  const std::string& text = std::get<std::string>(*v);
  // The accented letter comes back as its two UTF-8 bytes, while <, >, &, U+2028 and U+0001 are
  // escaped again. Capacity is 4 - 2 = 2 for the /30 without a gateway, plus 0 for the bad subnet.
  EXPECT_EQ(text,
            "[{\"id\":\"n\\\\2\\u003c\\u0026\\u003e\","
            "\"name\":\"in\\u003cg\\u003eress \\\"q\\\" \\\\ \\u2028 \\u0001 caf\xc3\xa9\","
            "\"driver\":\"over\\\"lay\",\"ingress\":false,"
            "\"subnets\":[\"10.0.0.0/30\",\"bad\\u003c\\u0026\\u003e\"],\"capacity\":2,"
            "\"used\":0,\"used_tasks\":0,\"used_services\":0,\"used_nodes\":0,\"free\":2,"
            "\"tasks_waiting\":0}]");
  // Guards the dereference in the last comparison.
  ASSERT_NE(v->Json(), nullptr);
  std::string twice;
  // Appends to the string it is given, so it starts from an empty one. Escaping the finished text,
  // quotes and backslashes included, gives the second layer.
  sdk::text::AppendJsonString(twice, text);
  EXPECT_EQ(*v->Json(), twice);
}

}  // namespace
}  // namespace swarm::plugin
