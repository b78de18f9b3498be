#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct HttpDetail : ErrorDetail {
  int status = 0;
};

TEST(Error, SuccessAndFailure) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.String(), "<nil>");
  EXPECT_EQ(ok.kind(), ErrorKind::kNone);
  Error e = Error::New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "boom");
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(e, Error()));
}

TEST(Error, ChainsKindsAndDetails) {
  Error exit = Error::ExitCode("Process completed with exit code 3.", 3);
  Error wrapped = Error::Wrap("step failed: " + exit.message(), exit);
  EXPECT_EQ(FindKind(wrapped, ErrorKind::kExitCode).status(), 3);
  EXPECT_TRUE(Is(wrapped, exit));
  EXPECT_TRUE(wrapped.Unwrap().SameAs(exit));

  Error rpc = Error::Connect("unimplemented: no such procedure", "unimplemented");
  EXPECT_EQ(FindKind(Error::Wrap("ping: x", rpc), ErrorKind::kConnect).code(), "unimplemented");

  auto d = std::make_shared<HttpDetail>();
  d->status = 404;
  Error with = Error::WithDetail("not found", d, ErrorKind::kNotFound);
  Error outer = Error::Wrap("fetch: not found", with);
  ASSERT_NE(As<HttpDetail>(outer), nullptr);
  EXPECT_EQ(As<HttpDetail>(outer)->status, 404);
  EXPECT_EQ(As<HttpDetail>(Error::New("x")), nullptr);
}

TEST(Result, CarriesValueOrError) {
  auto f = [](bool good) -> Result<int> {
    if (!good) return Fail(Error::New("bad"));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "bad");
}

}  // namespace
}  // namespace base
