/*
 * Tests the script language and the frame encoding as pure functions, without a plugin or a
 * socket. The parsing tests compare whole Command values or exact error texts, so a change of
 * wording or of a field's default shows up here. The encoding tests mostly start from script lines
 * too, pass them through ParseLine or ParseScript, and compare the bytes that EncodeCommand gives.
 * RequestState is made anew for each case where ids matter, so the expected ids start from 1
 * unless a script sets them.
 */
#include "tools/agent_driver/script.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace agent_driver {
namespace {

// source is part of the comparison, so it must be the line as ParseLine keeps it, without the
// blanks at its ends.
Command makeCommand(Op op, std::string source) {
  Command c;
  c.op = op;
  c.source = std::move(source);
  return c;
}

// Like the two helpers below, takes the Command by value and returns it, so that calls can be
// nested inside a table entry.
Command withText(Command c, std::optional<std::string> text) {
  c.text = std::move(text);
  return c;
}

Command withNumber(Command c, int64_t n) {
  c.number = n;
  return c;
}

Command withExport(Command c, std::string key, std::vector<std::string> params) {
  c.key = std::move(key);
  c.params = std::move(params);
  return c;
}

// Covers how pieces join and which escapes count. In 'it'"'"'s' three pieces meet: it, then a
// single quote held in double quotes, then s, which gives it's. A backslash before n is kept, as
// only the double quote and the backslash can be escaped. Blanks alone give no words, while ''
// gives one empty word.
TEST(SplitWordsTest, QuotingRules) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"a  b\tc", {"a", "b", "c"}},
      {"''", {""}},
      {"a '' b", {"a", "", "b"}},
      {"'my svc' x", {"my svc", "x"}},
      {"pre'fix 'post", {"prefix post"}},
      {R"("say \"hi\"" "back\\slash" "\n")", {"say \"hi\"", "back\\slash", "\\n"}},
      {R"('it'"'"'s')", {"it's"}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Fresh for each case, since SplitWords appends to the vector and does not clear it.
    std::vector<std::string> got;
    ASSERT_EQ(SplitWords(c.in, &got), nullptr);
    EXPECT_EQ(got, c.want);
  }
}

// Each line must give exactly the wanted Command, unused fields at their defaults included. The
// pairs that look alike matter most: "register" and "register -" leave text unset, while "register
// ''" sets it to an empty string; "json 2" also has a text, an empty one. The double blank in the
// waitlog line must survive, because that text is not split into words.
TEST(ParseLineTest, Commands) {
  struct Case {
    std::string line;
    Command want;
  } cases[] = {
      {"register 6.4.0", withText(makeCommand(Op::kRegister, "register 6.4.0"), "6.4.0")},
      {"register", makeCommand(Op::kRegister, "register")},
      {"register -", makeCommand(Op::kRegister, "register -")},
      {"register ''", withText(makeCommand(Op::kRegister, "register ''"), "")},
      {"  start  ", makeCommand(Op::kStart, "start")},
      {"terminate", makeCommand(Op::kTerminate, "terminate")},
      {"export swarm.stack.health shop",
       withExport(makeCommand(Op::kExport, "export swarm.stack.health shop"), "swarm.stack.health",
                  {"shop"})},
      {"export k '' 'a b'", withExport(makeCommand(Op::kExport, "export k '' 'a b'"), "k", {"", "a b"})},
      {"burst 1000 k p",
       withNumber(withExport(makeCommand(Op::kBurst, "burst 1000 k p"), "k", {"p"}), 1000)},
      {"validate {\"a\": [1, 2]}",
       withText(makeCommand(Op::kValidate, "validate {\"a\": [1, 2]}"), "{\"a\": [1, 2]}")},
      {"validate", makeCommand(Op::kValidate, "validate")},
      {"json 1 {\"ID\":3, \"TYPE\":4}",
       withNumber(
           withText(makeCommand(Op::kJson, "json 1 {\"ID\":3, \"TYPE\":4}"), "{\"ID\":3, \"TYPE\":4}"),
           1)},
      {"json 2", withNumber(withText(makeCommand(Op::kJson, "json 2"), ""), 2)},
      {"id 4294967295", withNumber(makeCommand(Op::kId, "id 4294967295"), 4294967295)},
      {"timeout -5", withNumber(makeCommand(Op::kTimeout, "timeout -5"), -5)},
      {"wait 3", withNumber(makeCommand(Op::kWait, "wait 3"), 3)},
      {"waitframes 0", withNumber(makeCommand(Op::kWaitFrames, "waitframes 0"), 0)},
      {"waitlog executed Register  Request",
       withText(makeCommand(Op::kWaitLog, "waitlog executed Register  Request"),
                "executed Register  Request")},
      {"waitfile '/tmp/a b'", withText(makeCommand(Op::kWaitFile, "waitfile '/tmp/a b'"), "/tmp/a b")},
      {"sleep 250", withNumber(makeCommand(Op::kSleep, "sleep 250"), 250)},
      {"deadline 300", withNumber(makeCommand(Op::kDeadline, "deadline 300"), 300)},
      {"close", makeCommand(Op::kClose, "close")},
      {"closemid", makeCommand(Op::kCloseMid, "closemid")},
      {"signal TERM", withNumber(makeCommand(Op::kSignal, "signal TERM"), SIGTERM)},
      {"signal SIGINT", withNumber(makeCommand(Op::kSignal, "signal SIGINT"), SIGINT)},
      {"signal 9", withNumber(makeCommand(Op::kSignal, "signal 9"), 9)},
      {"expectexit\r", makeCommand(Op::kExpectExit, "expectexit")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Command> got;
    ASSERT_EQ(ParseLine(c.line, &got), nullptr);
    // Stops the test here if there is no command, as *got below needs one.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// The same optional is used for three lines, which also shows that nothing of one configure line
// leaks into the next.
TEST(ParseLineTest, ConfigureSplitsGlobalFromPrivate) {
  std::optional<Command> got;
  // GLOBAL holds a blank, so it needs the single quotes; they are removed, while the double quotes
  // of the JSON stay.
  ASSERT_EQ(ParseLine(R"(configure '{"Timeout": 3}' {"a": 1})", &got), nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->global, R"({"Timeout": 3})");
  EXPECT_EQ(got->text, R"({"a": 1})");

  // Without single quotes GLOBAL ends at the first blank. The extra blanks before the private
  // options and the one after them are dropped, but the quotes around x are part of the JSON.
  ASSERT_EQ(ParseLine(R"(configure {"SourceIP":"::1"}   "x" )", &got), nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->global, R"({"SourceIP":"::1"})");
  EXPECT_EQ(got->text, R"("x")");

  // The blank after - is trimmed away, so there is no private text either, rather than an empty
  // one.
  ASSERT_EQ(ParseLine("configure - ", &got), nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->global, std::nullopt);
  EXPECT_EQ(got->text, std::nullopt);
}

TEST(ParseLineTest, RawDecodesHex) {
  std::optional<Command> got;
  ASSERT_EQ(ParseLine("raw 01000000 00 00 00 80 fF", &got), nullptr);
  ASSERT_TRUE(got.has_value());
  // The length is given because the literal holds zero bytes, at which a plain C string would end.
  // The digits come in mixed groups and mixed case: 4 + 3 + 1 + 1 = 9 bytes.
  EXPECT_EQ(got->bytes, std::string("\x01\0\0\0\0\0\0\x80\xff", 9));
}

TEST(ParseLineTest, BlankAndCommentLinesGiveNothing) {
  for (std::string line : {"", "   ", "# a comment", "  # indented"}) {
    // Starts out filled, so the test fails if ParseLine merely leaves *out alone instead of
    // emptying it.
    std::optional<Command> got = makeCommand(Op::kStart, "x");
    ASSERT_EQ(ParseLine(line, &got), nullptr);
    EXPECT_FALSE(got.has_value()) << line;
  }
}

// The wanted texts begin with a capital and end in a period, though the parser's messages do not:
// Error() is expected to turn them into sentences. Several cases sit just past a limit, such as id
// 4294967296, one above the largest uint32_t, and burst 0, one below the smallest count.
TEST(ParseLineTest, MalformedLines) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"hello", "Unknown command \"hello\"."},
      {"export", "Export needs at least 1 argument(s)."},
      {"register a b", "Register takes at most 1 argument(s), got 2."},
      {"start now", "Start takes 0 argument(s), got 1."},
      {"wait", "Wait takes 1 argument(s), got 0."},
      {"wait -1", "Wait: bad number \"-1\"."},
      {"wait 2x", "Wait: bad number \"2x\"."},
      {"sleep 1.5", "Sleep: bad number \"1.5\"."},
      {"deadline 0", "Deadline: bad number \"0\"."},
      {"burst 0 k", "Burst: bad number \"0\"."},
      {"burst 5", "Burst needs at least 2 argument(s)."},
      {"id 4294967296", "Id: bad number \"4294967296\"."},
      {"json", "Json needs TYPE and BODY."},
      {"json x {}", "Json: bad number \"x\"."},
      {"raw", "Raw: no bytes given."},
      {"raw 123", "Raw: odd number of hex digits."},
      {"raw 0g", "Raw: \"g\" is not a hex digit."},
      {"waitlog", "Waitlog needs TEXT."},
      {"waitfile", "Waitfile takes 1 argument(s), got 0."},
      {"configure", "Configure needs GLOBAL (a JSON value or -)."},
      {"signal NOPE", "Signal: unknown signal \"NOPE\"."},
      {"export k 'open", "Export: unterminated ' quote."},
      {"export k \"open", "Export: unterminated \" quote."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Command> got;
    errs::Error err = ParseLine(c.line, &got);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.want);
  }
}

TEST(ParseScriptTest, NamesTheLineOfAnError) {
  std::vector<Command> got;
  errs::Error err = ParseScript("register 6.4.0\n\n# note\nwait two\n", &got);
  ASSERT_NE(err, nullptr);
  // Only the start of the whole message is capitalised; the command name inside it stays in lower
  // case.
  EXPECT_EQ(err->Error(), "Line 4: wait: bad number \"two\".");
}

TEST(ParseScriptTest, SkipsBlankLines) {
  std::vector<Command> got;
  // The last line has no newline and must still be parsed.
  ASSERT_EQ(ParseScript("start\n\n  \nterminate", &got), nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].op, Op::kStart);
  EXPECT_EQ(got[1].op, Op::kTerminate);
}

TEST(EncodeFrameTest, HeaderIsLittleEndian) {
  // Four bytes of type, four of length and a body of 2 make 10. The explicit length keeps the zero
  // bytes in the wanted string.
  EXPECT_EQ(EncodeFrame(1, "{}"), std::string("\x01\0\0\0\x02\0\0\0{}", 10));
  EXPECT_EQ(EncodeFrame(0x01020304, ""), std::string("\x04\x03\x02\x01\0\0\0\0", 8));
}

// The body of a one-frame encoding, after checking its header.
std::string bodyOf(const std::string& frame) {
  EXPECT_GE(frame.size(), 8u);
  // EXPECT_GE does not stop the function, and substr(8) would throw on a shorter frame.
  if (frame.size() < 8) return "";
  EXPECT_EQ(frame.substr(0, 4), std::string("\x01\0\0\0", 4));
  // Read low byte first. The casts to unsigned char keep a byte of 0x80 or more from being widened
  // as a negative number.
  uint32_t len = static_cast<unsigned char>(frame[4]) | static_cast<unsigned char>(frame[5]) << 8 |
                 static_cast<unsigned char>(frame[6]) << 16 |
                 static_cast<unsigned char>(frame[7]) << 24;
  EXPECT_EQ(len, frame.size() - 8);
  return frame.substr(8);
}

TEST(EncodeCommandTest, RequestBodies) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"register 6.4.0", R"({"id":1,"type":2,"version":"6.4.0"})"},
      {"register", R"({"id":1,"type":2})"},
      {"register ''", R"({"id":1,"type":2,"version":""})"},
      {"start", R"({"id":1,"type":4})"},
      {"terminate", R"({"id":1,"type":5})"},
      {"export k", R"({"id":1,"type":6,"key":"k","timeout":3})"},
      {"export k '' <a&b>",
       R"({"id":1,"type":6,"key":"k","parameters":["","\u003ca\u0026b\u003e"],"timeout":3})"},
      {"validate", R"({"id":1,"type":9})"},
      {"validate {\"x\": 1}", R"({"id":1,"type":9,"private_options":{"x": 1}})"},
      {"validate null", R"({"id":1,"type":9,"private_options":null})"},
      {"configure null [1]", R"({"id":1,"type":8,"global_options":null,"private_options":[1]})"},
      {"configure - ", R"({"id":1,"type":8})"},
      {R"(configure {"Timeout":3,"SourceIP":"10.0.0.1"})",
       R"({"id":1,"type":8,"global_options":{"Timeout":3,"SourceIP":"10.0.0.1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Command> cmd;
    ASSERT_EQ(ParseLine(c.line, &cmd), nullptr);
    ASSERT_TRUE(cmd.has_value());
    RequestState st;
    EXPECT_EQ(bodyOf(EncodeCommand(*cmd, st)), c.want);
    // One request takes exactly one id.
    EXPECT_EQ(st.nextId, 2u);
  }
}

TEST(EncodeCommandTest, IdsCountOnAndSettingsApply) {
  std::vector<Command> script;
  // The id starts at the largest uint32_t, so the first export uses it and the burst goes on with
  // 0 and 1, which leaves 2 for start.
  ASSERT_EQ(ParseScript("id 4294967295\ntimeout 30\nexport a\nburst 2 b x\nstart\n", &script),
            nullptr);
  RequestState st;
  std::vector<SentExport> sent;
  std::string bytes;
  for (const auto& c : script) bytes += EncodeCommand(c, st, &sent);

  std::string want =
      EncodeFrame(1, R"({"id":4294967295,"type":6,"key":"a","timeout":30})") +
      EncodeFrame(1, R"({"id":0,"type":6,"key":"b","parameters":["x"],"timeout":30})") +
      EncodeFrame(1, R"({"id":1,"type":6,"key":"b","parameters":["x"],"timeout":30})") +
      EncodeFrame(1, R"({"id":2,"type":4})");
  EXPECT_EQ(bytes, want);
  // One export and a burst of two are recorded; start takes an id but is not an Export Request.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].id, 4294967295u);
  EXPECT_EQ(sent[0].key, "a");
  EXPECT_EQ(sent[2].id, 1u);
  EXPECT_EQ(sent[2].params, std::vector<std::string>{"x"});
}

TEST(EncodeCommandTest, FramesGivenByHand) {
  RequestState st;
  std::optional<Command> cmd;
  ASSERT_EQ(ParseLine("json 2 {\"ID\": 9}", &cmd), nullptr);
  // The body {"ID": 9} is 9 bytes long, so the frame has 8 + 9 = 17.
  EXPECT_EQ(EncodeCommand(*cmd, st), std::string("\x02\0\0\0\x09\0\0\0{\"ID\": 9}", 17));
  ASSERT_EQ(ParseLine("raw 0100000005000000", &cmd), nullptr);
  // The bytes announce a body of 5 that never follows; they must come out as given, with no header
  // of the driver's own.
  EXPECT_EQ(EncodeCommand(*cmd, st), std::string("\x01\0\0\0\x05\0\0\0", 8));
  EXPECT_EQ(st.nextId, 1u) << "hand-made frames take no id";

  // Half a Start Request: the whole header announcing 17 bytes, then 8 of them.
  ASSERT_EQ(ParseLine("closemid", &cmd), nullptr);
  EXPECT_EQ(EncodeCommand(*cmd, st), std::string("\x01\0\0\0\x11\0\0\0{\"id\":1,", 16));
}

TEST(SignalNumberTest, NamesAndNumbers) {
  EXPECT_EQ(SignalNumber("TERM"), SIGTERM);
  EXPECT_EQ(SignalNumber("SIGKILL"), SIGKILL);
  EXPECT_EQ(SignalNumber("2"), 2);
  EXPECT_EQ(SignalNumber("0"), 0);
  // Names are matched in upper case only.
  EXPECT_EQ(SignalNumber("sigterm"), 0);
  // A number must lie between 1 and NSIG - 1.
  EXPECT_EQ(SignalNumber("1000"), 0);
}

}  // namespace
}  // namespace agent_driver
