/*
 * Feeds hand-built mDNS answers to ParsePacket and HitFromPacket and checks which are refused and
 * what the others yield. The byte helpers append big-endian numbers, names and records, and
 * Answer::Build joins them into a datagram from knobs that a test sets first. The parsing tests
 * start from Typical, an answer that gives a hit, and alter parts of it, so a changed result
 * points at the altered part. The model name and the query bytes are checked directly.
 */
#include "devices/discovery/bonjour/packet.h"

#include <gtest/gtest.h>

#include <functional>

namespace bonjour {
namespace {

using Bytes = std::vector<std::uint8_t>;

// High byte first, as DNS sends numbers: 443 becomes 01 BB.
void U16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Length-prefixed labels and a zero end byte; it never writes a pointer, so the test that needs
// one splices it in.
void Name(Bytes& b, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
}
// Owner name, type, class 1, a 32-bit TTL of 120 written as two halves, then the data behind a
// length taken from the data itself, so the two agree.
void Record(Bytes& b, const std::vector<std::string>& owner, unsigned type, const Bytes& data) {
  Name(b, owner);
  U16(b, type);
  U16(b, 1);
  U16(b, 0);
  U16(b, 120);
  U16(b, static_cast<unsigned>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}
Bytes Txt(const std::vector<std::string>& strings) {
  Bytes d;
  for (const auto& s : strings) {
    d.push_back(static_cast<std::uint8_t>(s.size()));
    d.insert(d.end(), s.begin(), s.end());
  }
  return d;
}
// Zero priority and weight take four bytes, so the port lands where the parser reads it, 14 bytes
// after the start of the type field.
Bytes Srv(unsigned port) {
  Bytes d = {0, 0, 0, 0};
  U16(d, port);
  Name(d, {"cam", "local"});
  return d;
}
Bytes A(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t e) { return {a, b, c, e}; }

// A multicast answer as devices send it; each knob breaks or changes one part.
struct Answer {
  unsigned flags = 0x8400;
  unsigned qd = 0, an = 1, ns = 0;
  int ar = -1;  // -1: the number of additional records
  std::vector<std::string> service = {"_zemra-https", "_tcp", "local"};
  unsigned answer_type = 12;
  std::string instance = "TARN Q1615 Mk III - ACCC8E012345";
  std::vector<std::function<void(Bytes&)>> additional;

  Bytes Build() const {
    Bytes b;
    U16(b, 0);
    U16(b, flags);
    U16(b, qd);
    U16(b, an);
    U16(b, ns);
    // An explicit ar lets the header count disagree with the records that follow.
    U16(b, ar >= 0 ? static_cast<unsigned>(ar) : static_cast<unsigned>(additional.size()));
    if (qd == 1) {
      Name(b, service);
      U16(b, 12);
      U16(b, 1);
    }
    // The instance is one label in front of the service name; ParsePacket takes that first label
    // of the data as the device's name.
    Bytes ptr;
    Name(ptr, {instance, "_zemra-https", "_tcp", "local"});
    Record(b, service, answer_type, ptr);
    for (const auto& add : additional) add(b);
    return b;
  }
};

auto SrvRec(unsigned port) {
  return [port](Bytes& b) { Record(b, {"inst"}, 33, Srv(port)); };
}
auto TxtRec(std::vector<std::string> s) {
  return [s](Bytes& b) { Record(b, {"inst"}, 16, Txt(s)); };
}
auto ARec(Bytes a) {
  return [a](Bytes& b) { Record(b, {"cam", "local"}, 1, a); };
}

// Tests replace these records by index: 0 is SRV, 1 is TXT, 2 is A.
Answer Typical() {
  Answer a;
  a.additional = {SrvRec(443), TxtRec({"macaddress=ACCC8E012345"}), ARec(A(192, 168, 1, 20))};
  return a;
}

std::optional<Packet> Parse(const Bytes& b, const std::string& sender = "192.168.1.20:5353") {
  return ParsePacket(b, sender);
}

TEST(BonjourPacket, TypicalAnswerGivesTheHit) {
  auto p = Parse(Typical().Build());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->service, "_zemra-https_tcplocal");
  EXPECT_EQ(p->name, "TARN Q1615 Mk III - ACCC8E012345");
  auto hit = HitFromPacket(*p);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Serial, "ACCC8E012345");
  EXPECT_EQ(hit->IP, "192.168.1.20");
  EXPECT_EQ(hit->HTTPSPort, 443);
  EXPECT_EQ(hit->HTTPPort, 0);
  EXPECT_EQ(hit->Protocol, "Bonjour");
  EXPECT_EQ(hit->DeviceType, "TARN");
  EXPECT_EQ(hit->ModelName, "TARN Q1615 Mk III");
}

TEST(BonjourPacket, HeaderRulesRejectTheDatagram) {
  struct Case {
    const char* what;
    std::function<void(Answer&)> change;
  };
  const std::vector<Case> cases = {
      {"not authoritative", [](Answer& a) { a.flags = 0x8000; }},
      {"two answers", [](Answer& a) { a.an = 2; }},
      {"no additional records", [](Answer& a) { a.ar = 0; }},
      {"21 additional records", [](Answer& a) { a.ar = 21; }},
      {"authority records", [](Answer& a) { a.ns = 1; }},
      {"answer not PTR", [](Answer& a) { a.answer_type = 33; }},
      {"foreign service",
       [](Answer& a) {
         a.service = {"_ipp", "_tcp", "local"};
       }},
  };
  for (const auto& c : cases) {
    // A fresh answer for each case, so that one case's change cannot cause the next one's refusal.
    Answer a = Typical();
    c.change(a);
    EXPECT_FALSE(Parse(a.Build())) << c.what;
  }
  Bytes cut = Typical().Build();
  cut.resize(49);
  EXPECT_FALSE(Parse(cut)) << "49 bytes";
}

TEST(BonjourPacket, EveryTruncationIsRejectedOrReadWithinBounds) {
  // Prefixes of all lengths short of the full one, the empty one included, end inside the header,
  // names, record heads and data in turn.
  const Bytes full = Typical().Build();
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    auto p = Parse(cut);  // must neither crash nor read past the end (ASan build)
    if (p) {
      EXPECT_GE(n, 50u);
    }
  }
}

TEST(BonjourPacket, RecordsAndTheirOrder) {
  {  // a question carries the service; an HTTP service's SRV port is the HTTP port
    Answer a = Typical();
    a.qd = 1;
    a.service = {"_zemra-http", "_tcp", "local"};
    // The service decides where the port goes: _zemra-http does not contain zemra-https, so 8080
    // is stored as the HTTP port.
    a.additional[0] = SrvRec(8080);
    auto p = Parse(a.Build());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->httpPort, 8080);
    EXPECT_EQ(p->httpsPort, 0);
  }
  {  // the later TXT decides, even when it gives nothing
    Answer a = Typical();
    // This second TXT follows the A record and clears the serial that the first one gave.
    a.additional.push_back(TxtRec({"path=/"}));
    auto p = Parse(a.Build());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->mac, "");
  }
  {  // "sn=" is tested first within a string; the string loses its first three bytes
    Answer a = Typical();
    a.additional[1] = TxtRec({"txtvers=1", "sn=ACCC8E000001"});
    auto p = Parse(a.Build());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->mac, "ACCC8E000001");
  }
  {  // a long TXT is read to its end and the A record after it still counts
    Answer a = Typical();
    // 201 + 98 + 24 = 323 bytes of data, more than one byte can count, so the high byte of the
    // record length matters too.
    a.additional[1] =
        TxtRec({std::string(200, 'x'), std::string(97, 'y'), "macaddress=ACCC8E0ABCDE"});
    auto p = Parse(a.Build());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->mac, "ACCC8E0ABCDE");
    EXPECT_EQ(p->addresses, std::vector<std::string>{"192.168.1.20"});
  }
  {  // an NSEC record ends the walk: no A record, no instance name, sender not listed -> no hit
    Answer a = Typical();
    // The empty owner names matter as well: a non-empty one would stand in for the missing
    // instance name.
    a.instance = "";
    a.additional = {[](Bytes& b) { Record(b, {}, 16, Txt({"macaddress=ACCC8E012345"})); },
                    [](Bytes& b) {
                      Record(b, {}, 47, {0, 0});
                    },
                    ARec(A(192, 168, 1, 20))};
    auto p = Parse(a.Build());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->addresses.empty());
    EXPECT_FALSE(HitFromPacket(*p));
  }
}

TEST(BonjourPacket, AddressChoiceSkipsLinkLocal) {
  struct Case {
    std::string sender;
    Bytes a;
    std::string want;
  };
  // In turn: the A record replaces a link-local sender, a link-local A record does not replace the
  // sender, and two link-local addresses leave the IP empty though the instance name still makes
  // it a hit.
  const std::vector<Case> cases = {
      {"169.254.3.4:5353", A(192, 168, 1, 20), "192.168.1.20"},
      {"192.168.1.20:5353", A(169, 254, 9, 9), "192.168.1.20"},
      {"169.254.3.4:5353", A(169, 254, 9, 9), ""},
  };
  for (const auto& c : cases) {
    Answer a = Typical();
    a.additional[2] = ARec(c.a);
    auto p = Parse(a.Build(), c.sender);
    ASSERT_TRUE(p);
    auto hit = HitFromPacket(*p);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->IP, c.want) << c.sender;
  }
}

TEST(BonjourPacket, NamesStopAtPointersAndCutLabelsAtC0) {
  Answer a = Typical();
  // The explicit length 15 counts 10 bytes of text, the C0 byte and 4 more.
  a.instance = std::string("TARN Q1615\xC0junk", 15);
  auto p = Parse(a.Build());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, std::string("TARN Q1615\xC0junk", 15));  // the PTR label is taken whole
  // An owner name that is a bare pointer leaves the service empty.
  Bytes b = Typical().Build();
  Bytes ptr_owner(b.begin(), b.begin() + 12);
  ptr_owner.push_back(0xC0);
  ptr_owner.push_back(0x0C);
  // Drops the 25-byte owner name after the header: 13 for _zemra-https, 5 for _tcp, 6 for local
  // and 1 for the end byte. The record goes on unchanged from its type field.
  ptr_owner.insert(ptr_owner.end(), b.begin() + 12 + 1 + 12 + 1 + 4 + 1 + 5 + 1, b.end());
  auto q = Parse(ptr_owner);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->service, "");
  EXPECT_EQ(q->httpPort, 443);  // with no service seen, an SRV port is the HTTP port
}

TEST(BonjourPacket, ModelNameFromTheInstanceName) {
  EXPECT_EQ(FriendlyNameToModelName("TARN M3106-L Mk II - ACCC8E012345"), "TARN M3106-L Mk II");
  // An inner separator stays in the model; the match ends at the last one.
  EXPECT_EQ(FriendlyNameToModelName("TARN M3106 - x - ACCC8E012345"), "TARN M3106 - x");
  EXPECT_EQ(FriendlyNameToModelName("TARN M3106 - accc8e012345"), "");
  EXPECT_EQ(FriendlyNameToModelName("Other M3106 - ACCC8E012345"), "");
}

TEST(BonjourPacket, QueriesAreTheFixedBytes) {
  const auto& q = Queries();
  ASSERT_EQ(q.size(), 4u);
  // The lengths differ by the service label alone: 29 + 12 = 41 for _zemra-https, 29 + 9 = 38 for
  // _tarn-nvr.
  EXPECT_EQ(q[0].bytes.size(), 41u);
  EXPECT_EQ(q[1].bytes.size(), 40u);
  EXPECT_EQ(q[2].bytes.size(), 40u);
  EXPECT_EQ(q[3].bytes.size(), 38u);
  // The header with one question, then 12, the length of _zemra-https.
  const Bytes head = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 12};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), q[0].bytes.begin()));
  EXPECT_EQ(Bytes(q[0].bytes.end() - 4, q[0].bytes.end()), (Bytes{0, 0x0C, 0, 1}));
}

}  // namespace
}  // namespace bonjour
