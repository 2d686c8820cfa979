/*
 * Checks the text half of SSDP discovery without a socket. Small XML documents go through
 * ParseSSDPXml and, where they are accepted, through HitFromDescription, so a test can check
 * either the parsed fields or the finished hit. Datagram strings go through the header reader and
 * the first-line check. The remaining tests pin the exact search message and the rule that ties a
 * description's URL to its sender. The tests share no state; two small builders supply documents
 * that are valid until a test spoils one part.
 */
#include "devices/discovery/ssdp/description.h"

#include <gtest/gtest.h>

#include "testing/simdevice/lan.h"

namespace ssdp {
namespace {

// Puts device_body at the root/device path that the reader expects. root_attrs is glued straight
// onto the tag name, so a non-empty value must start with a space.
std::string Doc(const std::string& device_body, const std::string& root_attrs = "") {
  return "<?xml version=\"1.0\"?><root" + root_attrs + "><device>" + device_body +
         "</device></root>";
}
// The defaults satisfy the reader: all seven fields are present and both checked patterns match. A
// case can therefore break one thing and know which error it caused.
std::string Fields(std::string serial = "accc8e012345", std::string url = "http://192.168.1.20/",
                   bool model_number = true) {
  std::string s =
      "<friendlyName>f</friendlyName><manufacturer>TARN</manufacturer>"
      "<modelDescription>d</modelDescription><modelName>TARN Q1615</modelName>";
  if (model_number) s += "<modelNumber>Q1615</modelNumber>";
  return s + "<serialNumber>" + serial + "</serialNumber><presentationURL>" + url +
         "</presentationURL>";
}

TEST(SSDPDescription, TheDevicesOwnDocumentGivesTheHit) {
  auto d = ParseSSDPXml(simdevice::LanFace::DefaultDescription("ACCC8E012345", "TARN Q1615 Mk III",
                                                               "192.168.1.20", 80));
  ASSERT_TRUE(d) << d.error().Message();
  auto hit = HitFromDescription(*d, "192.168.1.20");
  EXPECT_EQ(hit.Serial, "ACCC8E012345");
  EXPECT_EQ(hit.IP, "192.168.1.20");
  EXPECT_EQ(hit.HTTPPort, 80);
  EXPECT_EQ(hit.HTTPSPort, 0);
  EXPECT_EQ(hit.Protocol, "SSDP");
  EXPECT_EQ(hit.DeviceType, "TARN");
  EXPECT_EQ(hit.ModelName, "TARN Q1615 Mk III");
}

TEST(SSDPDescription, PresentationURLGivesAddressAndPort) {
  struct Case {
    std::string url;
    std::string ip;
    int port;
  };
  // The port always lands in HTTPPort, for the https URL too: 8443 is expected there. A port that
  // is not a number, as in the last row, falls back to 80 instead of failing the document.
  const std::vector<Case> cases = {
      {"http://192.168.1.20:8080/", "192.168.1.20", 8080},
      {"http://10.0.0.7/", "10.0.0.7", 80},  // another host than the sender: the URL's
      {"https://192.168.1.20:8443/x/", "192.168.1.20", 8443},
      {"http://192.168.1.20:x/", "192.168.1.20", 80},
  };
  for (const auto& c : cases) {
    auto d = ParseSSDPXml(Doc(Fields("accc8e012345", c.url)));
    ASSERT_TRUE(d) << c.url << ": " << d.error().Message();
    auto hit = HitFromDescription(*d, "192.168.1.20");
    EXPECT_EQ(hit.IP, c.ip) << c.url;
    EXPECT_EQ(hit.HTTPPort, c.port) << c.url;
  }
}

TEST(SSDPDescription, RefusedDocuments) {
  struct Case {
    std::string doc;
    std::string error;  // "" = any error
  };
  // Each row has one defect. The first drops modelNumber, and its error names that field. The
  // second has a serial of eleven hex digits where twelve in a row are needed. The third has a
  // path without scheme and host as its URL.
  const std::vector<Case> cases = {
      {Doc(Fields("accc8e012345", "http://x/", false)),
       "missing value for field ModelNumber in XML"},
      {Doc(Fields("accc8e01234")), "invalid value accc8e01234 for field SerialNumber in XML"},
      {Doc(Fields("accc8e012345", "/index.html")),
       "invalid value /index.html for field PresentationURL in XML"},
      {"<root><device>" + Fields() + "</device>", ""},  // unclosed
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root><device>" + Fields() +
           "</device></root>",
       ""},
      {"", ""},
      // embedded devices have longer paths and are not read
      {"<root><device><deviceList><device>" + Fields() + "</device></deviceList></device></root>",
       "missing value for field FriendlyName in XML"},
  };
  for (const auto& c : cases) {
    auto d = ParseSSDPXml(c.doc);
    ASSERT_FALSE(d) << c.doc;
    // An empty error means the refusal itself is what counts, as the wording then belongs to the
    // XML reader.
    if (!c.error.empty()) EXPECT_EQ(d.error().Message(), c.error);
  }
}

TEST(SSDPDescription, NamespacesLastTextAndRepeatedPaths) {
  // Prefixed elements match by local name; the last text run counts; a repeated path wins.
  auto d =
      ParseSSDPXml("<u:root xmlns:u=\"urn:schemas-upnp-org:device-1-0\"><u:device>" + Fields() +
                   "<modelName>old<!-- c -->TARN P1375</modelName></u:device></u:root>");
  // Fields() already gave modelName "TARN Q1615". The second element replaces it, and the XML
  // comment splits that element's text into "old" and "TARN P1375", of which the later run stays.
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ModelName, "TARN P1375");
  // twelve hex digits among other text pass here; the discovery filter drops the serial later
  auto e = ParseSSDPXml(Doc(Fields("SN:accc8e012345-x")));
  ASSERT_TRUE(e);
  // The hit carries the serial in upper case with the text around the digits kept.
  EXPECT_EQ(HitFromDescription(*e, "1.2.3.4").Serial, "SN:ACCC8E012345-X");
}

TEST(SSDPHeaders, KeysAreExactAndBlankLineEnds) {
  // The line without a colon stands after the blank line. Were it read, the parse would fail as it
  // does for "garbage" below.
  auto h = ParseHTTPUHeaders(
      "HTTP/1.1 200 OK\r\nUSN: uuid:x\r\nLocation: http://a/\r\nST:  st \r\n\r\nno colon here\r\n");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 3u);
  EXPECT_EQ(FindHeader(*h, "USN"), "uuid:x");
  // The datagram spells the key "Location", and lookup does not fold case. HandleDatagram asks for
  // "LOCATION", so it would drop an answer spelled like this one.
  EXPECT_FALSE(FindHeader(*h, "LOCATION"));
  EXPECT_EQ(FindHeader(*h, "ST"), "st");
  auto bad = ParseHTTPUHeaders("HTTP/1.1 200 OK\r\nUSN: x\r\ngarbage\r\n\r\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid line while parsing HTTP headers: garbage");
  EXPECT_TRUE(IsAnswerOrNotify("NOTIFY * HTTP/1.1\r\n"));
  EXPECT_FALSE(IsAnswerOrNotify("http/1.1 200 OK\r\n"));
  EXPECT_FALSE(IsAnswerOrNotify("M-SEARCH * HTTP/1.1\r\n"));
}

TEST(SSDPHeaders, SearchMessage) {
  // The expected text holds the default target, so this needs an environment in which
  // TARN_SC_SSDP_SEARCH_TARGET does not name another one. The 121 bytes include each CRLF and the
  // blank line that ends the message.
  const std::string m = SearchMessage(SearchTarget());
  EXPECT_EQ(m.size(), 121u);
  EXPECT_EQ(m,
            "M-SEARCH * HTTP/1.1\r\nST: urn:tarn-com:service:BasicService:1\r\nHOST: "
            "239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n");
}

// Scheme and port may vary, but the host must equal the sender. User info before the host, a host
// name and a path without a host are each refused.
TEST(SSDPLocation, OnlyTheSendersOwnAddress) {
  EXPECT_TRUE(LocationNamesSender("http://10.0.0.5:49152/desc.xml", "10.0.0.5"));
  EXPECT_TRUE(LocationNamesSender("https://10.0.0.5/desc.xml", "10.0.0.5"));
  EXPECT_FALSE(LocationNamesSender("http://10.0.0.6/desc.xml", "10.0.0.5"));
  EXPECT_FALSE(LocationNamesSender("http://metadata.internal/", "10.0.0.5"));
  EXPECT_FALSE(LocationNamesSender("file:///etc/passwd", "10.0.0.5"));
  EXPECT_FALSE(LocationNamesSender("http://u:p@10.0.0.5/", "10.0.0.5"));
  EXPECT_FALSE(LocationNamesSender("/desc.xml", "10.0.0.5"));
}

}  // namespace
}  // namespace ssdp
