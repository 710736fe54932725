/*
 * Checks rendering, the Unwrap walk, Result and the two macros, mostly through tables whose rows
 * are labelled with SCOPED_TRACE so that a failure names its row. Errors are set against
 * look-alikes of the same text, to keep identity apart from wording. The macro helpers fail with
 * one shared object, kNotFound, so == on Error shows whether it came through unwrapped.
 */
#include "sdk/errs/errs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "sdk/orverr/orverr.h"

namespace sdk::errs {
namespace {

using orverr::ExitWithoutError;
using orverr::TooFewParameters;
using orverr::TooManyParameters;

// Wrapping New("") shows the order of the steps: the raw text is "failed to execute handler: ",
// trimming removes the last space, and the colon then left at the end still gets a stop. The byte
// 0xff is not valid UTF-8 and must pass through as it stands.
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

// Normalisation happens in Error() alone, so rawError() keeps case, outer spaces and a missing
// stop.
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
  // Raw() of a wrapped value is the rendered message of the value it was made from; that of the
  // plain value, checked below, has neither capital nor stop.
  EXPECT_EQ(w.Raw(), "Too few parameters.");
  // Unwrap leads to the coded value that was wrapped, not to the cause, which is reached through
  // Cause().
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
  // In the row "null chain end" the wrapper's Unwrap gives null, which must end the walk with
  // false; in "no error" the walk never starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Is(c.err, c.target), c.want);
  }
}

TEST(ResultTest, HoldsAValueOrAnError) {
  const Error plain = New("no such service");
  struct Case {
    const char* name;
    Result<std::string> result;
    Error wantErr;  // null: want the value "web"
  } cases[] = {
      {"a value", std::string("web"), nullptr},
      {"a text that converts", "web", nullptr},
      {"an error", plain, plain},
      {"a coded error", TooManyParameters, TooManyParameters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.ok(), c.wantErr == nullptr);
    if (c.wantErr) {
      // Is rather than ==: the coded value is converted to an Error separately for result and
      // wantErr, and the two need not share one object.
      EXPECT_TRUE(Is(c.result.error(), c.wantErr));
    } else {
      EXPECT_EQ(c.result.error(), nullptr);
      EXPECT_EQ(c.result.value(), "web");
      EXPECT_EQ(*c.result, "web");
      EXPECT_EQ(c.result->size(), 3u);
    }
  }
  // The error is the object given, not a copy of its text.
  EXPECT_EQ(Result<int>(plain).error(), plain);
}

TEST(ResultTest, MovesItsValueOut) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  // A unique_ptr cannot be copied, so this compiles only if value() on an rvalue hands out T&&.
  std::unique_ptr<int> p = std::move(r).value();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
}

// A literal null says neither "no value" nor "no error" clearly, so it does
// not compile; a typed null pointer is a value.
static_assert(!std::is_constructible_v<Result<int*>, std::nullptr_t>);
static_assert(std::is_constructible_v<Result<int*>, int*>);
static_assert(std::is_constructible_v<Result<int*>, Error>);
// What T takes only explicitly, a Result does too: no silent taking of ownership.
static_assert(!std::is_convertible_v<int*, Result<std::unique_ptr<int>>>);
static_assert(std::is_constructible_v<Result<std::unique_ptr<int>>, int*>);

// Each statement runs in a child process, and StrEq takes its whole standard error output: the
// fault, the error's text where there is one, and the newline.
TEST(ResultDeathTest, MisuseEndsTheProcess) {
  const Error plain = New("no such service");
  EXPECT_DEATH((void)Result<int>(plain).value(),
               testing::StrEq("value of an errs::Result that holds an error: No such service.\n"));
  EXPECT_DEATH(
      (void)*Result<std::string>(TooManyParameters),
      testing::StrEq("value of an errs::Result that holds an error: Too many parameters.\n"));
  // A null Error has a type the constructor accepts, so this misuse is caught only at run time.
  EXPECT_DEATH((void)Result<int>(Error()), testing::StrEq("errs::Result made from a null error\n"));
}

// The helpers of the macro test: a lookup and two callers of it, one that
// returns a Result and one that returns a plain Error.
const Error kNotFound = New("not found");

// Gives key copies of key: 3 gives {3, 3, 3}, 0 an empty vector. Negative keys must be turned away
// first, as the cast to size_t would make them huge counts.
Result<std::vector<int>> lookup(int key) {
  if (key < 0) return kNotFound;
  return std::vector<int>(static_cast<size_t>(key), key);
}

Result<size_t> countOf(int key) {
  // The macro returns the Error, not the Result that held it, so a failed Result of a vector can
  // leave a function returning Result<size_t>.
  ORV_ASSIGN_OR_RETURN(const std::vector<int> values, lookup(key));
  return values.size();
}

Error storeInto(int key, std::vector<int>* out) {
  // Assigns to an existing variable, where the next use declares one. Key 12 stores twelve 12s and
  // then appends lookup(2), two 2s; key 3 stores three 3s, fails on lookup(-7) and leaves them in
  // *out.
  ORV_ASSIGN_OR_RETURN(*out, lookup(key));
  ORV_ASSIGN_OR_RETURN(auto again, lookup(key - 10));  // a second use in one scope
  out->insert(out->end(), again.begin(), again.end());
  return nullptr;
}

Error check(int key) { return key < 0 ? kNotFound : nullptr; }

// Stops at the first failing check; the marks show how far it got.
Result<int> checkBoth(int first, int second, int* marks) {
  ORV_RETURN_IF_ERROR(check(first));
  ++*marks;
  // The macro is a do-while, one statement, so the if covers all of it. With 101 and -2 the error
  // returns from here, with 1 and -2 from the next line; either way one mark is set.
  if (first > 100) ORV_RETURN_IF_ERROR(check(second));  // usable as an if's branch
  ORV_RETURN_IF_ERROR(check(second));
  ++*marks;
  return first + second;
}

TEST(AssignOrReturnTest, AssignsTheValueOrPassesTheErrorOn) {
  const std::vector<int> twelve12s(12, 12);
  std::vector<int> twelve12sTwo2s = twelve12s;
  twelve12sTwo2s.insert(twelve12sTwo2s.end(), {2, 2});
  struct Case {
    int key;
    Error wantCountErr;  // errors: the identical object, not only the same text
    size_t wantCount;
    Error wantStoreErr;
    std::vector<int> wantStored;
  } cases[] = {
      {12, nullptr, 12, nullptr, twelve12sTwo2s},
      {3, nullptr, 3, kNotFound, {3, 3, 3}},  // the first assignment stays
      {-1, kNotFound, 0, kNotFound, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Result<size_t> count = countOf(c.key);
    EXPECT_EQ(count.error(), c.wantCountErr);
    // Reading the value of an error would abort the whole test program, not just fail this row.
    if (count.ok()) {
      EXPECT_EQ(*count, c.wantCount);
    }
    std::vector<int> stored;
    EXPECT_EQ(storeInto(c.key, &stored), c.wantStoreErr);
    EXPECT_EQ(stored, c.wantStored);
  }
}

TEST(ReturnIfErrorTest, ReturnsTheFirstErrorItselfAndGoesOnOtherwise) {
  const struct Case {
    int first, second;
    Error wantErr;
    int wantMarks;
  } cases[] = {
      {1, 2, nullptr, 2},
      {-1, 2, kNotFound, 0},
      {1, -2, kNotFound, 1},
      {101, -2, kNotFound, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.second);
    int marks = 0;
    const Result<int> got = checkBoth(c.first, c.second, &marks);
    EXPECT_EQ(got.error(), c.wantErr);
    if (got.ok()) {
      EXPECT_EQ(*got, c.first + c.second);
    }
    // The marks count the checks passed: 0 when the first fails, 1 when the second does, 2 when
    // both pass. Running on after an error would show here.
    EXPECT_EQ(marks, c.wantMarks);
  }
}

}  // namespace
}  // namespace sdk::errs
