/*
 * Checks that PEM encoding and decoding agree on the layout of a block. The first test encodes
 * byte strings of chosen lengths, walks the body line by line and decodes the text back to the
 * same bytes. The second runs a table of hand-written inputs through the decoder and compares
 * whether a block was found, its type and its bytes. Header fields are checked apart from the
 * table, whose rows hold no expected headers.
 */
#include "pkg/certificates/pem.h"

#include <gtest/gtest.h>

namespace {

using certificates::DecodePem;
using certificates::EncodePem;

TEST(Pem, EncodeWrapsAt64AndRoundTrips) {
  // The lengths sit at the edges of the format: 1, 2 and 3 bytes need two, one and no padding
  // signs, and 48 bytes fill exactly one line of 64 characters, so 49 starts a second line and 96
  // fills two.
  for (size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 96u, 200u}) {
    std::string bytes;
    // As 37 is odd, the 200 bytes of the longest input all differ, and i = 145 gives 5376 = 21 *
    // 256, so a zero byte inside the data is covered too.
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    std::string pem = EncodePem("CERTIFICATE", bytes);
    ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << pem;
    ASSERT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n") ||
                (n == 0 && pem == "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"))
        << pem;
    // The body runs from after the BEGIN line to the END marker; for n = 0 both offsets are equal
    // and the loop does not run.
    size_t start = pem.find('\n') + 1;
    size_t end = pem.rfind("-----END");
    std::string_view body(pem.data() + start, end - start);
    size_t pos = 0;
    while (pos < body.size()) {
      size_t nl = body.find('\n', pos);
      ASSERT_NE(nl, std::string_view::npos);
      EXPECT_LE(nl - pos, 64u);
      if (nl + 1 < body.size()) {
        EXPECT_EQ(nl - pos, 64u);  // only the last line is short
      }
      pos = nl + 1;
    }
    auto block = DecodePem(pem);
    ASSERT_TRUE(block) << n;
    EXPECT_EQ(block->Type, "CERTIFICATE");
    EXPECT_EQ(block->Bytes, bytes);
  }
  EXPECT_EQ(EncodePem("X", "abc"), "-----BEGIN X-----\nYWJj\n-----END X-----\n");
}

TEST(Pem, DecodeFindsTheFirstWellFormedBlock) {
  struct Case {
    const char* name;
    std::string data;
    bool found;
    std::string type;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", "-----BEGIN A-----\nYWJj\n-----END A-----\n", true, "A", "abc"},
      {"no final newline", "-----BEGIN A-----\nYWJj\n-----END A-----", true, "A", "abc"},
      {"text before", "junk\nmore junk\n-----BEGIN A-----\nYWJj\n-----END A-----\n", true, "A",
       "abc"},
      {"crlf", "-----BEGIN A-----\r\nYW\r\nJj\r\n-----END A-----\r\n", true, "A", "abc"},
      {"blanks in body", "-----BEGIN A-----\n YW Jj\t\n-----END A-----\n", true, "A", "abc"},
      {"headers", "-----BEGIN A-----\nProc-Type: 4,X\nK:  v \n\nYWJj\n-----END A-----\n", true, "A",
       "abc"},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", true, "A", ""},
      {"second block after a broken one",
       "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\nYWJj\n-----END B-----\n", true,
       "B", "abc"},
      {"mismatched end type then good",
       "-----BEGIN A-----\nYWJj\n-----END B-----\n-----BEGIN C-----\nYQ==\n-----END C-----\n", true,
       "C", "a"},
      {"two blocks: the first",
       "-----BEGIN A-----\nYQ==\n-----END A-----\n-----BEGIN B-----\nYg==\n-----END B-----\n", true,
       "A", "a"},
      {"begin not at line start", "x-----BEGIN A-----\nYWJj\n-----END A-----\n", false, "", ""},
      {"no end", "-----BEGIN A-----\nYWJj\n", false, "", ""},
      {"text after end on its line", "-----BEGIN A-----\nYWJj\n-----END A----- x\n", false, "", ""},
      {"bad padding", "-----BEGIN A-----\nYWJ\n-----END A-----\n", false, "", ""},
      {"padding inside", "-----BEGIN A-----\nYQ==YWJj\n-----END A-----\n", false, "", ""},
      {"only padding", "-----BEGIN A-----\n====\n-----END A-----\n", false, "", ""},
      {"nothing", "", false, "", ""},
      {"bare base64", "YWJj", false, "", ""},
  };
  for (const auto& c : cases) {
    auto b = DecodePem(c.data);
    ASSERT_EQ(b.has_value(), c.found) << c.name;
    // Rows that expect no block leave type and bytes empty, with nothing further to compare.
    if (!b) continue;
    EXPECT_EQ(b->Type, c.type) << c.name;
    EXPECT_EQ(b->Bytes, c.bytes) << c.name;
  }
  // The blanks around the value are trimmed: "  v " is read as "v".
  auto h = DecodePem("-----BEGIN A-----\nProc-Type: 4,X\nK:  v \n\nYWJj\n-----END A-----\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Headers.at("Proc-Type"), "4,X");
  EXPECT_EQ(h->Headers.at("K"), "v");
}

}  // namespace
