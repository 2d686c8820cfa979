#include "devicetools/errors/errors.h"

#include <gtest/gtest.h>

namespace devicetools::errkind {
namespace {

TEST(ErrorKindsTest, DetailKeepsTheKindAndAddsTheValue) {
  auto network = Detail(ErrNetwork, errors::Error("Get \"x\": refused"));
  EXPECT_EQ(network.Message(), "network, Get \"x\": refused");
  EXPECT_TRUE(IsKind(network, ErrNetwork));
  EXPECT_FALSE(IsKind(network, ErrUnreachable));
  EXPECT_EQ(Detail(ErrUnexpectedResponse, 404).Message(), "unexpected response, 404");
  EXPECT_EQ(Kind(ErrDeviceNotSupported).Message(), "device not supported");

  // Only the kind is reachable, not the kind of an error given as detail.
  auto wrapped = Detail(ErrOpUnexpectedResponse, Kind(ErrInvalidCredentials));
  EXPECT_EQ(wrapped.Message(), "unexpected response, invalid credentials");
  EXPECT_TRUE(IsKind(wrapped, ErrOpUnexpectedResponse));
  EXPECT_FALSE(IsKind(wrapped, ErrInvalidCredentials));
  // The operations' kind and the client's share a text, not an identity.
  EXPECT_FALSE(IsKind(wrapped, ErrUnexpectedResponse));
  EXPECT_FALSE(IsKind(Kind(ErrUnexpectedResponse), ErrOpUnexpectedResponse));
}

TEST(ErrorKindsTest, ServerFailureMatchesBothKinds) {
  auto e = ServerFailure(503);
  EXPECT_EQ(e.Message(), "unexpected response, 503\nunavailable");
  EXPECT_TRUE(IsKind(e, ErrUnavailable));
  EXPECT_TRUE(IsKind(e, ErrUnexpectedResponse));
  EXPECT_FALSE(IsKind(e, ErrOpUnexpectedResponse));
  EXPECT_FALSE(IsKind(Detail(ErrUnexpectedResponse, 404), ErrUnavailable));
}

TEST(ErrorKindsTest, JoinWritesOneLineEach) {
  auto e = Join({Detail(ErrNetwork, "a"), Detail(ErrUnreachable, "b"), errors::Error("c")});
  EXPECT_EQ(e.Message(), "network, a\nunreachable, b\nc");
  EXPECT_TRUE(IsKind(e, ErrNetwork));
  EXPECT_TRUE(IsKind(e, ErrUnreachable));  // not only the first part's kind
  EXPECT_FALSE(IsKind(e, ErrInvalidCredentials));
}

}  // namespace
}  // namespace devicetools::errkind
