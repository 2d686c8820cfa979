/*
 * Tests the simulated device from the outside. Apart from the digest test, which calls the parser
 * and the checker directly, the tests start a device, a fleet or a media tunnel on the loopback,
 * send it real HTTP requests, and then compare the answers with what the device recorded about
 * them. The clients carry no credentials, so a path has to be opened on the device before a test
 * can expect more than a 401 from it, except in the factory state. A start can fail, and its
 * result is asserted before it is dereferenced.
 */
#include "testing/simdevice/simdevice.h"

#include <gtest/gtest.h>

#include "httpclient/client.h"
#include "testing/simdevice/digestcheck.h"
#include "testing/simdevice/fleet.h"
#include "testing/simdevice/media.h"

namespace simdevice {
namespace {

TEST(DigestCheckTest, AcceptsTheRfc2617ExampleAndRefusesChanges) {
  const std::string value =
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
      "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  // The challenge offers two qop values and the answer picks one of them, "auth", so the check has
  // to accept a member of the list and not just an equal string.
  DigestChallenge ch{"testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "auth,auth-int",
                     "5ccc069c403ebaf9f0171e9517f40e41"};
  auto a = ParseDigestAnswer(value);
  ASSERT_TRUE(a);
  auto v = CheckDigest(*a, ch, "GET", "/dir/index.html", "Circle Of Life");
  EXPECT_TRUE(v.ok) << v.reason;
  EXPECT_EQ(v.nc, "00000001");
  // Each of these three calls changes one input of the accepted call, first the method, then the
  // path, then the letter case of the password, so a refusal can only come from that input.
  EXPECT_FALSE(CheckDigest(*a, ch, "POST", "/dir/index.html", "Circle Of Life").ok);
  EXPECT_FALSE(CheckDigest(*a, ch, "GET", "/dir/other.html", "Circle Of Life").ok);
  EXPECT_FALSE(CheckDigest(*a, ch, "GET", "/dir/index.html", "circle of life").ok);
  // The answer still says qop=auth, but this challenge offered no qop, so the otherwise correct
  // response is refused.
  DigestChallenge no_qop = ch;
  no_qop.qop = "";
  EXPECT_FALSE(CheckDigest(*a, no_qop, "GET", "/dir/index.html", "Circle Of Life").ok);
  // Parsing fails on a quoted value that never closes and on a scheme other than Digest, before
  // any check against a challenge.
  EXPECT_FALSE(ParseDigestAnswer("Digest username=\"unterminated"));
  EXPECT_FALSE(ParseDigestAnswer("Basic abc"));
}

// An HTTPS fleet device answers on both of its ports as itself, with a certificate that no
// root vouches for; a plain one has no HTTPS port.
TEST(FleetTest, HTTPSDevicesServeBothPortsWithASelfSignedCertificate) {
  auto fleet = Fleet::Start({.count = 3, .device = [](std::size_t i) {
                               Options o;
                               o.serial = FleetSerial(i);
                               // The plain device sits between two HTTPS ones, so a setting that
                               // leaked to a neighbour would show on either side.
                               o.https = i != 1;
                               return o;
                             }});
  ASSERT_TRUE(fleet) << fleet.error().Message();
  EXPECT_EQ((*fleet)->Device(1).HTTPSPort(), 0);
  http::client::Options insecure;
  insecure.verify_peer = false;
  insecure.keep_alive = false;
  // The two clients differ in verify_peer alone: "any" takes whatever certificate it is shown,
  // "verifying" keeps the default.
  const http::client::Client any(insecure), verifying(http::client::Options{.keep_alive = false});
  for (std::size_t i : {0u, 2u}) {
    SimDevice& d = (*fleet)->Device(i);
    SCOPED_TRACE(d.Serial());
    d.Open("/tarn-cgi/param.cgi");
    ASSERT_NE(d.HTTPSPort(), 0);
    EXPECT_EQ(d.URL(), "https://127.0.0.1:" + std::to_string(d.HTTPSPort()) + "/");
    EXPECT_EQ(d.Param("root.HTTPS.Enabled"), "yes");
    EXPECT_EQ(d.Param("root.HTTPS.Port"), std::to_string(d.HTTPSPort()));
    for (const std::string& scheme_port : {"https://127.0.0.1:" + std::to_string(d.HTTPSPort()),
                                           "http://127.0.0.1:" + std::to_string(d.Port())}) {
      http::client::Request req;
      req.url = scheme_port + "/tarn-cgi/param.cgi?action=list&group=root.Properties.System";
      auto r = any.Do(req);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status_code, 200);
      // The serial in the body proves that the port leads to this device and not to another of the
      // fleet.
      EXPECT_NE(r->body.find(d.Serial()), std::string::npos) << r->body;
    }
    http::client::Request req;
    req.url = d.URL();
    // Do gives a result even for a 401, so an error here means that the connection itself failed,
    // not that the device refused the request.
    EXPECT_FALSE(verifying.Do(req));
    EXPECT_NE(d.CertificatePem().find("BEGIN CERTIFICATE"), std::string::npos);
  }
}

TEST(SimDeviceTest, ChallengesWithTheSerialAndServesAfterDigest) {
  auto dev = SimDevice::Start();
  ASSERT_TRUE(dev) << dev.error().Message();
  http::client::Client client(http::client::Options{});
  http::client::Request req;
  // URL() ends in a slash, so the path is appended without a leading one.
  req.url = (*dev)->URL() + "tarn-cgi/admin/pwdgrp.cgi?action=get";
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status_code, 401);
  // Finding the text at position 0 makes this a prefix test; the nonce that follows is left open.
  EXPECT_EQ(
      r->header.Get("WWW-Authenticate").rfind("Digest realm=\"TARN_ACCC8E012345\", nonce=\"", 0),
      0u);
  EXPECT_FALSE(r->header.Has("Tarn-Setup"));
  // Refused requests are logged as well, and a single entry shows that the client did not repeat
  // the request by itself.
  auto seen = (*dev)->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 401);
}

// Options for a client that opens a new connection for each request, so that a second request from
// the same client reaches the device as well.
http::client::Options Fresh() {
  http::client::Options o;
  o.keep_alive = false;  // the relay reads only a connection's first request
  return o;
}

TEST(SimDeviceTest, FactoryStateAndDrop) {
  Options o;
  o.root_password = "";
  auto dev = SimDevice::Start(o);
  ASSERT_TRUE(dev);
  http::client::Client client(Fresh());
  http::client::Request probe;
  probe.url = (*dev)->URL() + "tarn-cgi/admin/pwdgrp.cgi?action=get";
  auto r = client.Do(probe);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 401);
  // The header comes with the 401 here, while the default device in the test above sends none.
  EXPECT_EQ(r->header.Get("Tarn-Setup"), "zemra");

  http::client::Request add;
  // %26 is an escaped ampersand. Unescaped it would end the pwd value at "s" and start a new
  // parameter "cret"; decoded, the password becomes "s&cret".
  add.url =
      (*dev)->URL() + "tarn-cgi/pwdgrp.cgi?action=add&user=root&pwd=s%26cret&grp=root&sgrp=admin";
  r = client.Do(add);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ((*dev)->Password("root"), "s&cret");

  (*dev)->Drop("/tarn-cgi/restart.cgi", 1);
  http::client::Request restart;
  restart.url = (*dev)->URL() + "tarn-cgi/restart.cgi";
  // A dropped request gives an error and no status, which sets it apart from a refusal.
  EXPECT_FALSE(client.Do(restart));
  r = client.Do(restart);  // only one was to be dropped
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 401);
}

TEST(SimDeviceTest, ChecksMultipartFraming) {
  auto dev = SimDevice::Start();
  ASSERT_TRUE(dev);
  (*dev)->Open("*");
  (*dev)->SetFirmwareManagement(false);
  http::client::Client client(Fresh());
  // ok selects the expected status, 200 or 400, and must match the recorded framing_ok; why must
  // match the recorded error text exactly. The second case is the first one plus the bytes "extra"
  // after the closing boundary.
  struct Case {
    std::string body;
    bool ok;
    std::string why;
  } cases[] = {
      {"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fimage\"\r\n\r\nFWIMG "
       "version=9\r\n--B--\r\n",
       true, ""},
      {"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fimage\"\r\n\r\nFWIMG "
       "version=9\r\n--B--\r\nextra",
       false, "closing boundary missing or followed by more bytes"},
      {"--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nno end", false,
       "part not ended by the boundary"},
      {"garbage", false, "body does not start with the boundary"},
  };
  for (const auto& c : cases) {
    http::client::Request req;
    req.method = "POST";
    req.url = (*dev)->URL() + "tarn-cgi/admin/firmwareupgrade.cgi";
    // With the boundary B, a part starts at "--B" and the body ends at "--B--".
    req.header.Set("Content-Type", "multipart/form-data; boundary=B");
    req.body = c.body;
    auto r = client.Do(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, c.ok ? 200 : 400) << c.body;
    // Refused uploads are recorded too, so the last entry belongs to this case.
    auto u = (*dev)->Uploads().back();
    EXPECT_EQ(u.framing_ok, c.ok);
    EXPECT_EQ(u.framing_error, c.why);
    // The declared length covers the whole body, bytes after the closing boundary included.
    EXPECT_EQ(u.declared_length, static_cast<int64_t>(c.body.size()));
  }
  // The version is read out of the uploaded image, "FWIMG version=9", and the refused uploads that
  // came after it left it in place.
  EXPECT_EQ((*dev)->Firmware().active, "9");
}

// What the properties report as the version follows the image the device runs, through a hard
// factory default too (the inventory reads it there after an upgrade).
TEST(SimDeviceTest, ReportedVersionFollowsTheRunningImage) {
  auto dev = SimDevice::Start();
  ASSERT_TRUE(dev);
  (*dev)->Open("*");
  (*dev)->SetFirmwareManagement(false);
  http::client::Client client(Fresh());
  // A failed ASSERT in here returns from the lambda only, and the test goes on with its next step.
  auto post = [&](const std::string& path, const std::string& body) {
    http::client::Request req;
    req.method = "POST";
    req.url = (*dev)->URL() + path;
    req.header.Set("Content-Type", "multipart/form-data; boundary=B");
    req.body = body;
    auto r = client.Do(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 200) << path;
  };
  const std::string version = "root.Properties.Firmware.Version";
  (*dev)->SetFirmwareVersions("10.1.0", "9.80.1");
  // The first of the two versions just set is the running one.
  EXPECT_EQ((*dev)->Param(version), "10.1.0");
  post("tarn-cgi/admin/firmwareupgrade.cgi",
       "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fimage\"\r\n\r\n"
       "FWIMG version=11.2.3\r\n--B--\r\n");
  EXPECT_EQ((*dev)->Param(version), "11.2.3");
  post("tarn-cgi/hardfactorydefault.cgi", "");
  EXPECT_EQ((*dev)->FactoryDefaultCount(), 1);
  // The factory default was counted, yet the version stays at the uploaded 11.2.3 and does not go
  // back to 10.1.0.
  EXPECT_EQ((*dev)->Param(version), "11.2.3");
}

// One device on the tunnel's port: the stream's path is the tunnel's, every other path is the
// device API's, over TLS and on a reused connection alike.
TEST(SimDeviceTest, MediaTunnelServesItsDevicesAPI) {
  auto dev = SimDevice::Start();
  ASSERT_TRUE(dev) << dev.error().Message();
  (*dev)->Open("*");
  // The tunnel gets a plain pointer to the device. dev is declared first and so destroyed last,
  // which keeps the device alive for as long as the tunnel.
  auto media = MediaTunnel::Start({.https = true, .device = dev->get()});
  ASSERT_TRUE(media) << media.error().Message();
  http::client::Options o;
  o.verify_peer = false;
  http::client::Client client(o);
  // Both passes use the same client, so the second can reuse the connection of the first.
  for (int i = 0; i < 2; ++i) {
    http::client::Request req;
    req.url = (*media)->BaseURL() + "/tarn-cgi/param.cgi?action=list";
    auto r = client.Do(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_NE(r->body.find("root.Properties.System.SerialNumber=ACCC8E012345"), std::string::npos)
        << r->body;
  }
  // Requests that came in through the tunnel's port appear in the device's own log.
  EXPECT_EQ((*dev)->RequestsTo("/tarn-cgi/param.cgi").size(), 2u);
  // The stream's own path (on a connection of its own: a relayed one stays with the device
  // API) still asks for the device's credentials.
  http::client::Client fresh(o);
  http::client::Request req;
  req.url = (*media)->BaseURL() + "/tarn-media/media.amp";
  req.header.Set("x-sessioncookie", "c1");
  auto r = fresh.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  // Opening every path on the device does not open the stream's path on the tunnel.
  EXPECT_EQ(r->status_code, 401);
  // The tunnel logs only the stream request; the two API requests before it are not in its count.
  EXPECT_EQ((*media)->Requests().size(), 1u);
}

}  // namespace
}  // namespace simdevice
