// What the network listener reads out of a request by itself: the session token from any of
// its three places, and a login's body.
#include "host/service/http_requests.h"

#include <gtest/gtest.h>

namespace qrvn::service {
namespace {

TEST(RequestTokenTest, TakesTheHeaderThenTheCookieThenTheQuery) {
  EXPECT_EQ(RequestToken("Bearer abc", "qrvn_token=fromcookie", "/api/ws?token=q"), "abc");
  EXPECT_EQ(RequestToken("", "a=1; qrvn_token=fromcookie; b=2", "/api/ws?token=q"), "fromcookie");
  EXPECT_EQ(RequestToken("Basic abc", "other=1", "/api/ws?x=1&token=q&y=2"), "q");
  EXPECT_EQ(RequestToken("", "", "/api/ws"), "");
  // A scheme without a token, a cookie or parameter whose name only begins like the token's.
  EXPECT_EQ(RequestToken("Bearer ", "qrvn_tokens=x", "/api/ws?tokenx=1&token="), "");
  EXPECT_EQ(RequestToken("", "", "?token=t"), "t");
}

TEST(RequestTokenTest, PathEndsAtTheQuery) {
  EXPECT_EQ(PathOf("/api/ws?token=a?b"), "/api/ws");
  EXPECT_EQ(PathOf("/healthz"), "/healthz");
  EXPECT_EQ(PathOf("?x"), "");
}

TEST(LoginBodyTest, TakesAnObjectOfTwoStringsOnly) {
  const std::optional<LoginBody> body =
      ParseLoginBody(R"({"user":"ann","password":"p\u00e4ss","extra":1})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->user, "ann");
  EXPECT_EQ(body->password, "p\xc3\xa4ss");
  for (const char* wrong :
       {"", "null", "[]", R"({"user":"ann"})", R"({"user":1,"password":"x"})",
        R"({"user":"ann","password":null})", R"({"user":"ann","password":"x")", "\"user\""}) {
    EXPECT_FALSE(ParseLoginBody(wrong)) << wrong;
  }
}

}  // namespace
}  // namespace qrvn::service
