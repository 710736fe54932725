/*
 * Exercises the schema builders, the ordinals and the evaluation of raw values with and without
 * sessions, using GoogleTest. The larger tests walk a table of cases and mark the running one with
 * SCOPED_TRACE. Declaration faults abort, so they run inside EXPECT_DEATH, which executes the
 * statement in a child process and matches what it writes on standard error. Request faults are
 * read from the returned error through textOf. The session tests share a fixture with one schema
 * and one map of sessions, built afresh for each test.
 */
#include "sdk/metric/metric.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sdk/orverr/orverr.h"

namespace sdk::metric {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StrEq;
using ::testing::UnorderedElementsAre;

// Turns a null error into an empty text, so a table can state success and failure in the same
// column.
std::string textOf(const errs::Error& err) { return err ? err->Error() : ""; }

// Refuses exactly one value.
class Refuses : public Validator {
 public:
  explicit Refuses(std::string bad) : bad_(std::move(bad)) {}
  errs::Error Validate(const std::string& value) const override {
    // Written without a capital or full stop, which Error() supplies. The bare error reads "Value
    // "0" is not allowed." in the death test, while as the cause inside a wrapped error it keeps
    // its small letter.
    if (value == bad_) return errs::Errorf("value %q is not allowed", value);
    return nullptr;
  }

 private:
  std::string bad_;
};

std::shared_ptr<const Validator> refuses(std::string bad) {
  return std::make_shared<Refuses>(std::move(bad));
}

TEST(MetricTest, DescriptionIsNormalised) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The digit case shows that a first character without an upper case stays as it is. The last
  // case shows that trimming also removes non-breaking spaces, which lie outside ASCII.
  const Case cases[] = {
      {"  \t lower case, no stop \n", "Lower case, no stop."},
      {"Already closed.", "Already closed."},
      {"ends with stop.", "Ends with stop."},
      {"élan vital", "Élan vital."},
      {"ǆ digraph", "Ǆ digraph."},  // the upper-case mapping, not the title-case ǅ
      {"1 item", "1 item."},
      {"\u00a0non-breaking space around\u00a0", "Non-breaking space around."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(New(c.in, {}, false)->Description(), c.want);
  }
}

TEST(MetricTest, AcceptedParameterLayouts) {
  struct Case {
    const char* name;
    // Builds the parameters when the case runs, so no two cases share Param objects.
    std::function<Params()> params;
    bool checkConnRow;
  };
  const Case cases[] = {
      {"session, conn, conn, general",
       [] {
         return Params{NewConnParam("URI", "")->WithSession(), NewConnParam("User", ""),
                       NewConnParam("Password", ""), NewParam("Database", "")};
       },
       true},
      {"conn first",
       [] {
         return Params{NewConnParam("URI", ""), NewConnParam("User", ""), NewParam("x", "")};
       },
       true},
      {"session-only first, then conn",
       [] {
         // The leading parameter is not general, so last starts at 0 and the connection parameter
         // at place 1 has a gap of 1, which passes.
         return Params{NewSessionOnlyParam("TLS", ""), NewConnParam("URI", "")};
       },
       true},
      {"general only",
       [] {
         return Params{NewParam("a", ""), NewParam("b", "")};
       },
       true},
      {"conn split with the row rule off",
       [] {
         // With the rule on, the third parameter would have a gap of 2 and abort. Turning it off
         // needs newMetric, since New passes true.
         return Params{NewConnParam("a", ""), NewParam("b", ""), NewConnParam("c", "")};
       },
       false},
      {"general before conn with the row rule off",
       [] {
         return Params{NewParam("a", ""), NewConnParam("b", "")};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params params = c.params();
    // params is passed by copy, so the local vector still holds the pointers compared below.
    auto m = newMetric("Schema.", params, false, c.checkConnRow);
    ASSERT_EQ(m->GetParams().size(), params.size());
    // Compares pointers, not contents: the metric must share the caller's parameter objects.
    for (size_t i = 0; i < params.size(); ++i) EXPECT_EQ(m->GetParams()[i], params[i]);
  }
}

TEST(MetricTest, BuildersChainAndKeepState) {
  // The validator comes last and runs at once on "80". It refuses only "0", so the chain goes on.
  auto p = NewParam("Port", "Port.")->WithDefault("80")->WithValidator(refuses("0"));
  EXPECT_EQ(p->Default(), "80");
  EXPECT_EQ(p->Kind(), paramKindGeneral);
  EXPECT_FALSE(p->Required());
  // A default set after the validator is not validated.
  auto q = NewParam("Mode", "")->WithValidator(refuses("bad"))->WithDefault("bad");
  EXPECT_EQ(q->Default(), "bad");
  EXPECT_EQ(NewConnParam("URI", "")->WithSession()->Kind(), paramKindSession);
  EXPECT_TRUE(NewParam("id", "")->SetRequired()->Required());
}

TEST(MetricTest, ListGivesKeyThenDescription) {
  // The keys are given in reverse to show that the list follows the map's key order, not the order
  // of declaration.
  MetricSet set{{"b.key", New("second", {}, false)}, {"a.key", New("first", {}, false)}};
  EXPECT_THAT(set.List(), ElementsAre("a.key", "First.", "b.key", "Second."));
  EXPECT_THAT(MetricSet{}.List(), IsEmpty());
}

TEST(MetricDeathTest, DeclarationFaultsEndTheProcess) {
  struct Case {
    const char* name;
    // Held as a function because the fault must happen inside EXPECT_DEATH, not while the table is
    // being built.
    std::function<void()> declare;
    std::string message;
  };
  const Case cases[] = {
      {"blank description", [] { New(" \t\n ", {}, false); }, "metric description cannot be empty"},
      {"empty description", [] { New("", {}, false); }, "metric description cannot be empty"},
      {"duplicate name before the session check",
       [] {
         // The second parameter breaks two rules, the unique name and the session's first place.
         // The expected message fixes which check runs first.
         New("M", {NewParam("a", ""), NewConnParam("a", "")->WithSession()}, false);
       },
       "name of parameter \"a\" must be unique"},
      {"session not first",
       [] {
         New("M", {NewParam("a", ""), NewConnParam("s", "")->WithSession()}, false);
       },
       "session must be placed first"},
      {"conn, general, conn",
       [] {
         New("M", {NewConnParam("a", ""), NewParam("b", ""), NewConnParam("c", "")}, false);
       },
       "parameters describing a connection must be placed in a row"},
      {"general first, conn later",
       [] {
         // With a general parameter in front last is -1, so the connection parameter at i = 2 has
         // a gap of 3.
         New("M", {NewParam("a", ""), NewParam("b", ""), NewConnParam("c", "")}, false);
       },
       "parameters describing a connection must be placed in a row"},
      {"session, general, conn",
       [] {
         // The leading session starts last at 0, but the general parameter between them leaves the
         // connection parameter at i = 2 with a gap of 2.
         New("M", {NewConnParam("s", "")->WithSession(), NewParam("b", ""), NewConnParam("c", "")},
             false);
       },
       "parameters describing a connection must be placed in a row"},
      {"WithSession on a general parameter", [] { NewParam("a", "")->WithSession(); },
       "only connection typed parameter can be transformed to session"},
      {"WithSession on a session-only parameter",
       [] { NewSessionOnlyParam("a", "")->WithSession(); },
       "only connection typed parameter can be transformed to session"},
      {"SetRequired after WithDefault", [] { NewParam("a", "")->WithDefault("x")->SetRequired(); },
       "required parameter cannot have a default value"},
      {"WithDefault after SetRequired", [] { NewParam("a", "")->SetRequired()->WithDefault("x"); },
       "default value cannot be applied to a required parameter"},
      {"null validator", [] { NewParam("a", "")->WithValidator(nullptr); },
       "validator cannot be nil"},
      {"validator refuses the default",
       [] { NewParam("port", "")->WithDefault("0")->WithValidator(refuses("0")); },
       "invalid default value \"0\" for parameter \"port\": Value \"0\" is not allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // StrEq compares the whole of the child's standard error, so extra output before the abort
    // would fail the case. The line break is the one fatal appends.
    EXPECT_DEATH(c.declare(), StrEq(c.message + "\n"));
  }
}

TEST(OrdinalizeTest, WordsAndSuffixes) {
  // 11 to 13, 111 and 112 keep "th" although they end in 1, 2 or 3, while 21 and 101 take "st".
  // The negative numbers keep "th" because their remainders are negative.
  const std::pair<int64_t, const char*> cases[] = {
      {1, "first"},   {2, "second"},  {3, "third"}, {4, "fourth"}, {5, "fifth"},   {6, "sixth"},
      {7, "seventh"}, {8, "eighth"},  {9, "ninth"}, {10, "tenth"}, {11, "11th"},   {12, "12th"},
      {13, "13th"},   {14, "14th"},   {21, "21st"}, {22, "22nd"},  {23, "23rd"},   {101, "101st"},
      {111, "111th"}, {112, "112th"}, {0, "0th"},   {-1, "-1th"},  {-21, "-21th"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(ordinalize(n), want) << n;
}

// Evaluation.

void expectEmpty(const EvalResult& r) {
  // The error is left to the caller, because a successful evaluation can be empty too.
  EXPECT_THAT(r.params, IsEmpty());
  EXPECT_THAT(r.extraParams, IsEmpty());
  EXPECT_THAT(r.defaults, IsEmpty());
}

TEST(EvalParamsTest, SchemaWithoutParameters) {
  auto fixed = New("Fixed", {}, false);
  auto r = fixed->EvalParams({}, std::any());
  EXPECT_EQ(r.err, nullptr);
  expectEmpty(r);

  r = fixed->EvalParams({"x"}, std::any());
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(orverr::AsOrvaneError(r.err), nullptr);
  EXPECT_EQ(*orverr::AsOrvaneError(r.err), orverr::TooManyParameters);  // unwrapped
  EXPECT_EQ(textOf(r.err), "Too many parameters.");
  expectEmpty(r);

  // With varParam every value comes back, and no session is looked up even
  // though the sessions value is no map.
  auto open = New("Open", {}, true);
  r = open->EvalParams({"a", "", "c"}, std::any(42));
  EXPECT_EQ(r.err, nullptr);
  EXPECT_THAT(r.params, IsEmpty());
  // Without places j stays 0, so the extras begin at the first raw value, and the empty text among
  // them is kept.
  EXPECT_THAT(r.extraParams, ElementsAre("a", "", "c"));
}

TEST(EvalParamsTest, PositionalValuesDefaultsAndExtras) {
  struct Case {
    const char* name;
    bool varParam;
    std::vector<std::string> raw;
    std::map<std::string, std::string> params;
    std::set<std::string> defaults;
    std::vector<std::string> extra;
    std::string err;
  };
  // With nothing given, "first" has neither a value nor a default and is missing from the map
  // instead of being stored as empty. After the refused value the valid "b" is missing as well,
  // because a failure returns no parameters.
  const Case cases[] = {
      {"second defaulted", false, {"a"}, {{"first", "a"}, {"second", "10"}}, {"second"}, {}, ""},
      {"empty text takes the default",
       false,
       {"a", ""},
       {{"first", "a"}, {"second", "10"}},
       {"second"},
       {},
       ""},
      {"both given", false, {"a", "b"}, {{"first", "a"}, {"second", "b"}}, {}, {}, ""},
      {"nothing given", false, {}, {{"second", "10"}}, {"second"}, {}, ""},
      {"too many", false, {"a", "b", "c"}, {}, {}, {}, "Too many parameters."},
      {"extras with varParam",
       true,
       {"a", "b", "c", "d"},
       {{"first", "a"}, {"second", "b"}},
       {},
       {"c", "d"},
       ""},
      {"refused raw value",
       false,
       {"bad", "b"},
       {},
       {},
       {},
       "Invalid first parameter \"first\": value \"bad\" is not allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case because varParam is fixed at construction.
    auto m = New("Two",
                 {NewParam("first", "")->WithValidator(refuses("bad")),
                  NewParam("second", "")->WithDefault("10")},
                 c.varParam);
    auto r = m->EvalParams(c.raw, std::any());
    EXPECT_EQ(textOf(r.err), c.err);
    EXPECT_EQ(r.params, c.params);
    EXPECT_EQ(r.defaults, c.defaults);
    EXPECT_EQ(r.extraParams, c.extra);
  }
}

TEST(EvalParamsTest, RequiredParameterNamesItsPlace) {
  Params params;
  // Eleven parameters reach both forms of ordinalize, the word for p1 and the number with a suffix
  // for p11.
  for (int i = 1; i <= 11; ++i) {
    params.push_back(NewParam(std::string("p").append(std::to_string(i)), ""));
  }
  params[0]->SetRequired();
  params[10]->SetRequired();
  auto m = New("Eleven", params, false);

  // An empty text counts as not given, so p1 fails although raw has an element.
  auto r = m->EvalParams({""}, std::any());
  EXPECT_EQ(textOf(r.err), "First parameter \"p1\" is required: Too few parameters.");
  EXPECT_TRUE(errs::Is(r.err, orverr::TooFewParameters));
  expectEmpty(r);

  // "v" satisfies p1 and the optional p2 to p10 pass without a value. p11 is then met with j = 10,
  // which gives place 11.
  r = m->EvalParams({"v", "", "", "", "", "", "", "", "", "", ""}, std::any());
  EXPECT_EQ(textOf(r.err), "11th parameter \"p11\" is required: Too few parameters.");
  EXPECT_TRUE(errs::Is(r.err, orverr::TooFewParameters));
}

TEST(EvalParamsTest, RefusedDefaultIsReported) {
  // The default is stored after the validator, so only evaluation sees it.
  auto m =
      New("M", {NewParam("mode", "")->WithValidator(refuses("bad"))->WithDefault("bad")}, false);
  // With no raw value the default becomes the value and goes through the validator like one from
  // the request, so the error has the same wording.
  auto r = m->EvalParams({}, std::any());
  EXPECT_EQ(textOf(r.err), "Invalid first parameter \"mode\": value \"bad\" is not allowed.");
  expectEmpty(r);
}

TEST(EvalParamsTest, SessionOnlyParameterTakesNoPlace) {
  auto m = New(
      "M", {NewParam("a", ""), NewSessionOnlyParam("hidden", ""), NewParam("b", "")->SetRequired()},
      false);
  auto r = m->EvalParams({"x", "y"}, std::any());
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.params, (std::map<std::string, std::string>{{"a", "x"}, {"b", "y"}}));

  // b stands third in the schema but second among the places, and the error counts places.
  r = m->EvalParams({"x"}, std::any());
  EXPECT_EQ(textOf(r.err), "Second parameter \"b\" is required: Too few parameters.");

  // The schema has three parameters but two places, so a third value is already too many.
  r = m->EvalParams({"x", "y", "z"}, std::any());
  EXPECT_EQ(textOf(r.err), "Too many parameters.");
}

// A schema with a session: URI (session), User (conn, default), Password
// (conn, required, refuses "bad"), TLS (session only), Database (general).
class SessionTest : public ::testing::Test {
 protected:
  // Five parameters make four places, as TLS takes none. User gets its default before its
  // validator, so "guest" is checked while the fixture is built.
  std::shared_ptr<Metric> schema_ =
      New("Session schema",
          {NewConnParam("URI", "")->WithSession()->WithValidator(refuses("bad")),
           NewConnParam("User", "")->WithDefault("guest")->WithValidator(refuses("bad")),
           NewConnParam("Password", "")->SetRequired()->WithValidator(refuses("bad")),
           NewSessionOnlyParam("TLS", "")->WithDefault("off"), NewParam("Database", "")},
          false);
  // An empty field differs from one that is not listed. "nouser" lists User as empty, so the
  // default applies, while "prod" lists no TLS, so the default "off" does not appear in its
  // result.
  Sessions sessions_{
      {"prod", {{"URI", "tcp://prod"}, {"User", "admin"}, {"Password", "secret"}}},
      {"nouser", {{"URI", "tcp://nouser"}, {"User", ""}, {"Password", "pw"}, {"TLS", "on"}}},
      {"nopass", {{"URI", "tcp://nopass"}, {"Password", ""}}},
      {"refused", {{"URI", "tcp://refused"}, {"Password", "bad"}}},
      {"bogus", {{"URI", "tcp://bogus"}, {"Bogus", "x"}}},
  };

  EvalResult eval(const std::vector<std::string>& raw) {
    // The any must hold exactly a Sessions map, and it gets a copy of this one. The copy ends with
    // the call, which is fine because the result owns its strings.
    return schema_->EvalParams(raw, std::any(sessions_));
  }
};

TEST_F(SessionTest, SessionSuppliesWhatTheRequestLeavesOut) {
  auto r = eval({"prod", "", "", "db1"});
  ASSERT_EQ(r.err, nullptr);
  // The raw "prod" is not stored as URI. It selects the record that supplies URI and appears
  // itself as sessionName.
  EXPECT_EQ(r.params, (std::map<std::string, std::string>{{"URI", "tcp://prod"},
                                                          {"User", "admin"},
                                                          {"Password", "secret"},
                                                          {"Database", "db1"},
                                                          {"sessionName", "prod"}}));
  EXPECT_THAT(r.defaults, IsEmpty());
  EXPECT_THAT(r.extraParams, IsEmpty());
}

TEST_F(SessionTest, RequestValueWinsAndIsNotValidated) {
  // "bad" is the value User's validator refuses. It passes because a connection value given beside
  // a session is not checked, while the merge still checks the session's own "admin".
  auto r = eval({"prod", "bad", "", ""});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.params.at("User"), "bad");
  EXPECT_EQ(r.params.at("Password"), "secret");
}

TEST_F(SessionTest, EmptySessionFieldsTakeDefaults) {
  auto r = eval({"nouser"});
  ASSERT_EQ(r.err, nullptr);
  // TLS comes in through the record, the one way a session-only parameter gets a value. Database
  // is neither given nor a field of the session, so it is absent.
  EXPECT_EQ(r.params, (std::map<std::string, std::string>{{"URI", "tcp://nouser"},
                                                          {"User", "guest"},
                                                          {"Password", "pw"},
                                                          {"TLS", "on"},
                                                          {"sessionName", "nouser"}}));
  EXPECT_THAT(r.defaults, UnorderedElementsAre("User"));
}

TEST_F(SessionTest, SessionFieldFailures) {
  struct Case {
    std::vector<std::string> raw;
    std::string err;
  };
  // Password is third both among the places and in the schema, since TLS stands behind it. These
  // errors come from the merge, which uses the schema count.
  const Case cases[] = {
      // Ordinals count every parameter of the schema from 1.
      {{"nopass"}, "Third parameter \"Password\" is required: Too few parameters."},
      // The empty required field fails even when the request gives the value.
      {{"nopass", "", "given"}, "Third parameter \"Password\" is required: Too few parameters."},
      {{"refused", "", "", "db"},
       "Invalid third parameter \"Password\": value \"bad\" is not "
       "allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.front());
    auto r = eval(c.raw);
    EXPECT_EQ(textOf(r.err), c.err);
    // In the last case Database had already been stored from the request when the merge failed, so
    // this also shows that partial results are dropped.
    expectEmpty(r);
  }
  EXPECT_TRUE(errs::Is(eval({"nopass"}).err, orverr::TooFewParameters));
}

TEST_F(SessionTest, FirstValueNamingNoSessionIsTheConnectionValue) {
  // No record has this name, so the text is stored under URI and no sessionName appears. Password
  // then has to come from the request.
  auto r = eval({"tcp://direct", "", "pw", "db"});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(
      r.params,
      (std::map<std::string, std::string>{
          {"URI", "tcp://direct"}, {"User", "guest"}, {"Password", "pw"}, {"Database", "db"}}));
  EXPECT_THAT(r.defaults, UnorderedElementsAre("User"));

  // Without a session the positional rules apply to connection parameters.
  EXPECT_EQ(textOf(eval({"tcp://direct"}).err),
            "Third parameter \"Password\" is required: Too few parameters.");
  // URI's validator runs here because no session was found. A matching session name would have
  // skipped the parameter in the walk.
  EXPECT_EQ(textOf(eval({"bad", "", "pw"}).err),
            "Invalid first parameter \"URI\": value \"bad\" is not allowed.");
  // Session names are compared exactly.
  EXPECT_EQ(textOf(eval({"Prod"}).err),
            "Third parameter \"Password\" is required: Too few parameters.");
}

TEST(EvalParamsSessionNameTest, ParameterNamedSessionNameLosesItsValue) {
  auto m = New("M", {NewConnParam("URI", "")->WithSession(), NewParam("sessionName", "")}, false);
  Sessions sessions{{"s1", {{"URI", "tcp://s1"}}}};
  // The walk first stores "mine" for the general parameter, then the session's name, written after
  // the merge, replaces it.
  auto r = m->EvalParams({"s1", "mine"}, std::any(sessions));
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.params.at("sessionName"), "s1");

  // "other" names no session, so sessionName is not written and the request's value stays.
  r = m->EvalParams({"other", "mine"}, std::any(sessions));
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.params.at("sessionName"), "mine");
}

TEST(EvalParamsDeathTest, SessionFaultsEndTheProcess) {
  auto m = New("M", {NewConnParam("URI", "")->WithSession(), NewParam("x", "")}, false);
  struct Case {
    const char* name;
    std::any sessions;
    std::string message;
  };
  // The first three cases abort in the lookup, and the third shows that string keys are not
  // enough, as the type must be exactly Sessions. The last passes the lookup and merges URI, then
  // aborts at "Bogus".
  const Case cases[] = {
      {"absent", std::any(), "sessions must be map of strings"},
      {"not a map", std::any(42), "sessions must be map of strings"},
      {"map of another type", std::any(std::map<std::string, std::string>{{"s", "v"}}),
       "sessions must be map of strings"},
      {"field naming no parameter", std::any(Sessions{{"s", {{"URI", "u"}, {"Bogus", "x"}}}}),
       "cannot find parameter \"Bogus\" in schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One value is within the schema's two places, so the count check passes and the session
    // lookup is reached.
    EXPECT_DEATH(m->EvalParams({"s"}, c.sessions), StrEq(c.message + "\n"));
  }
  // No lookup happens without a raw value, so a bad sessions value is harmless.
  EXPECT_EQ(m->EvalParams({}, std::any(42)).err, nullptr);
}

}  // namespace
}  // namespace sdk::metric
