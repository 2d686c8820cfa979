/*
 * Pins down how a device's URL is stored and printed, and how a status code decides an error's
 * text and class. NewError builds each error from a device, a code and a message, and the
 * predicates then sort it. Wrapping hides the code from all of them but the bad-request check.
 */
#include "pkg/zemra/zemra.h"

#include <gtest/gtest.h>

namespace zemra {
namespace {

TEST(ZemraTest, DeviceURLAndPrintedForm) {
  EXPECT_EQ(NewDevice("http://10.0.0.1", "root", "pw").URL, "http://10.0.0.1/");
  Device d = NewDevice("https://10.0.0.1:8443/", "root", "secret");
  EXPECT_EQ(d.URL, "https://10.0.0.1:8443/");
  EXPECT_EQ(fmt::format("{}", d), "https://10.0.0.1:8443/");
}

TEST(ZemraTest, ErrorTextAndClassification) {
  Device d = NewDevice("http://h", "", "");
  struct Case {
    int code;
    std::string text;
    bool conn, notfound, bad;
  } cases[] = {
      {0, "status 0, m, http://h/", true, false, false},
      {401, "status 401 unauthorized, m, http://h/", false, false, false},
      {404, "status 404, m, http://h/", false, true, false},
      {400, "status 400, m, http://h/", false, false, true},
      {500, "status 500, m, http://h/", false, false, false},
  };
  // Code 0 counts as a connection error, while 401 and 500 fall into none of the three classes.
  for (const auto& c : cases) {
    errors::Error e = NewError(d, c.code, "m");
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_EQ(StatusCodeOf(e), c.code);
    EXPECT_EQ(IsHTTPConnectionError(e), c.conn) << c.code;
    EXPECT_EQ(IsNoFoundError(e), c.notfound) << c.code;
    EXPECT_EQ(IsBadRequestError(e), c.bad) << c.code;
  }
}

TEST(ZemraTest, PredicatesDoNotUnwrapButBadRequestReadsText) {
  errors::Error inner = NewError(NewDevice("http://h", "", ""), 0, "x");
  errors::Error wrapped = errors::Error::Wrap(inner, "failed to send request");
  EXPECT_FALSE(IsHTTPConnectionError(wrapped));
  EXPECT_TRUE(IsHTTPConnectionError(*wrapped.Cause()));
  errors::Error bad = errors::Error::Wrap(NewError(NewDevice("http://h", "", ""), 400, "y"), "ctx");
  // The wrapper has no code of its own, so StatusCodeOf is empty although the cause was built with
  // 400.
  EXPECT_FALSE(StatusCodeOf(bad));
  EXPECT_TRUE(IsBadRequestError(bad));
  // Text alone does not make a connection error.
  EXPECT_FALSE(IsHTTPConnectionError(errors::Error("status 0, plain")));
}

}  // namespace
}  // namespace zemra
