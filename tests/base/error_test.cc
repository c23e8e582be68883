/*
 * Pins how an error carries its cause, its errno text and its way out of a function through the
 * two macros. The macros return from the function they stand in, which a void test body cannot do
 * with a Status or Result, so small helpers hold them and the tests call those.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(Error, WrappedCauseStaysReachable) {
  const Error inner(ErrorKind::ExitStatus, "exit status 128", 128);
  const Error outer = Error::wrap(ErrorKind::ExitStatus, "git fetch: fatal: nope: exit status 128", inner);
  EXPECT_EQ(outer.message(), "git fetch: fatal: nope: exit status 128");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "exit status 128");
  // The 128 was given to the inner error alone, so it is found through the cause.
  EXPECT_EQ(exitStatus(outer), 128);
  EXPECT_FALSE(isCanceled(outer));

  // The outer kind is Internal: the cancel shows only in the cause.
  const Error cancelled = Error::wrap(ErrorKind::Internal, "while waiting: context canceled", canceledError());
  EXPECT_TRUE(isCanceled(cancelled));
  EXPECT_EQ(exitStatus(cancelled), std::nullopt);
}

TEST(Error, FromErrnoNamesTheContext) {
  const Error e = Error::fromErrno("mkdir /x/y", ENOTDIR);
  EXPECT_EQ(e.message(), "mkdir /x/y: not a directory");
  EXPECT_EQ(e.code(), ENOTDIR);
}

Status failsThenPasses(bool failNow) {
  KAVRO_TRY(failNow ? Status(fail(Error(ErrorKind::NotFound, "gone"))) : ok());
  return ok();
}

Result<int> number(bool bad) {
  if (bad) return fail(Error(ErrorKind::NotFound, "no number"));
  return 41;
}

// The value taken out of a result that holds one, its error returned from one that does not.
Result<std::string> plusOne(bool bad) {
  KAVRO_TRY_ASSIGN(const int n, number(bad));
  std::string text;
  // Assigns to a variable already declared, as a second use in one scope: 41 + 1 gives "42".
  KAVRO_TRY_ASSIGN(text, Result<std::string>(std::to_string(n + 1)));
  return text;
}

TEST(Error, TryAssignTakesTheValueOrReturnsTheError) {
  const auto good = plusOne(false);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, "42");
  const auto bad = plusOne(true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(bad.error().message(), "no number");
}

TEST(Error, TryReturnsTheFirstFailure) {
  EXPECT_TRUE(failsThenPasses(false).has_value());
  const Status s = failsThenPasses(true);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "gone");
}

}  // namespace
}  // namespace kavro
