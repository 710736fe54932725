#include "sdk/errs/errs.h"

#include <gtest/gtest.h>

#include "sdk/orverr/orverr.h"

namespace sdk::errs {
namespace {

using orverr::ExitWithoutError;
using orverr::TooFewParameters;
using orverr::TooManyParameters;

TEST(ErrsTest, RenderedTexts) {
  const Error plat = Platform("connection refused");
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {New("  cannot fetch data  "), "Cannot fetch data."},
      {New(""), ""},
      {New(" \t\n "), ""},
      {New("already closed."), "Already closed."},
      {New("\xc3\xa9tat inconnu"), "\xc3\x89tat inconnu."},
      {New("\xff"
           "bad byte"),
       "\xff"
       "bad byte."},
      {Wrap(Wrap(New("c"), "b"), "a"), "A: b: c."},
      {Wrap(plat, "failed to read"), "Failed to read: connection refused."},
      {Wrap(nullptr, "failed"), "Failed: nil error."},
      {Wrap(New(""), "failed to execute handler"), "Failed to execute handler:."},
      {Wrap(New("stack not found: web"), "failed to execute handler"),
       "Failed to execute handler: stack not found: web."},
      {Wrap(New("ends with a stop."), "outer"), "Outer: ends with a stop."},
      {Errorf("unknown plugin %q", "X"), "Unknown plugin \"X\"."},
      {Wrapf(TooFewParameters, "%s parameter %q is required", "first", "id"),
       "First parameter \"id\" is required: Too few parameters."},
      {TooManyParameters, "Too many parameters."},
      {ExitWithoutError, "No error; exit 0."},
      {TooFewParameters.Wrap(New("x")), "Too few parameters: X."},
      // Wrapping a wrapped coded value shows the inner value's message, not its cause.
      {TooFewParameters.Wrap(New("x")).Wrap(New("y")), "Too few parameters.: Y."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.err->Error(), c.want);
  }
}

TEST(ErrsTest, RawTextKeepsInnerMessagesAsWritten) {
  const Error e = Wrap(Wrap(New("c"), "b"), "a");
  EXPECT_TRUE(e->HasRawError());
  EXPECT_EQ(e->rawError(), "a: b: c");
  EXPECT_EQ(New(" x ")->rawError(), " x ");
  EXPECT_FALSE(Platform("p")->HasRawError());
  EXPECT_FALSE(Platform("p")->HasUnwrap());
  EXPECT_FALSE(Error(TooManyParameters)->HasRawError());
}

TEST(ErrsTest, OrvaneErrorParts) {
  const orverr::OrvaneError w = TooFewParameters.Wrap(New("x"));
  EXPECT_EQ(w.Cause()->Error(), "X.");
  EXPECT_EQ(w.Raw(), "Too few parameters.");
  const orverr::OrvaneError* inner = orverr::AsOrvaneError(w.Unwrap());
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(*inner == TooFewParameters);
  EXPECT_EQ(TooFewParameters.Raw(), "too few parameters");
  EXPECT_TRUE(TooFewParameters.Cause() == nullptr);
  const orverr::OrvaneError copy = ExitWithoutError;
  EXPECT_TRUE(copy == ExitWithoutError);
  EXPECT_FALSE(copy == TooManyParameters);
}

TEST(ErrsTest, IdentityTest) {
  const Error target = ExitWithoutError;
  const orverr::OrvaneError copy = ExitWithoutError;
  const Error msg = New("a");
  struct Case {
    const char* name;
    Error err;
    Error target;
    bool want;
  } cases[] = {
      {"the value itself", ExitWithoutError, target, true},
      {"a copy", copy, target, true},
      {"made by Wrap", ExitWithoutError.Wrap(New("cause")), target, true},
      {"inside a wrapped chain", Wrap(Wrap(ExitWithoutError, "b"), "a"), target, true},
      {"same text, other value", Platform("no error; exit 0"), target, false},
      {"same rendered text", New("no error; exit 0"), target, false},
      {"another coded value", TooManyParameters, target, false},
      {"a message error is itself", msg, msg, true},
      {"equal text is not identity", New("a"), msg, false},
      {"wrapped message error", Wrap(msg, "ctx"), msg, true},
      {"null chain end", Wrap(nullptr, "ctx"), msg, false},
      {"no error", nullptr, target, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Is(c.err, c.target), c.want);
  }
}

}  // namespace
}  // namespace sdk::errs
