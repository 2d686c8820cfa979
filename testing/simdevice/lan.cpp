/*
 * Answers multicast discovery for one simulated device and serves the description document its
 * SSDP answers point to. Start opens the servers and sockets, then runs one thread per enabled
 * protocol; each polls its group socket through ReceiveLoop and passes datagrams to OnQuery or
 * OnSearch, which filter, count and reply through one shared sending socket. Options, serial and
 * descriptors are set before the threads start and stay unchanged while they run, so just the stop
 * flag and the counters are atomic. The description server must be listening before the search
 * thread starts, because its system-chosen port goes into each LOCATION.
 */
#include "testing/simdevice/lan.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>
#include <vector>

#include "http/server.h"
#include "testing/simdevice/front.h"

namespace simdevice {
namespace {

constexpr const char* kMdnsGroup = "224.0.0.251";
constexpr const char* kSsdpGroup = "239.255.255.250";

// A UDP socket on the wildcard address and port, joined to group on the interface; receives
// what the group gets.
int GroupSocket(const char* group, int port, unsigned ifindex) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Address reuse lets this socket share a well-known port such as 5353 with another socket that
  // also set the option; without it the bind fails while a responder on the host holds the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A socket bound to the device's unicast address would not receive datagrams addressed to the
  // group.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreqn m{};
  inet_pton(AF_INET, group, &m.imr_multiaddr);
  m.imr_ifindex = static_cast<int>(ifindex);
  // The tests short-circuit, so the group is joined only after a successful bind; either failure
  // closes the descriptor, and the caller sees just -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A UDP socket bound to local (ephemeral port) that sends multicast out of the interface.
int SenderSocket(const std::string& local, unsigned ifindex) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, local.c_str(), &a.sin_addr);
  ip_mreqn ifa{};
  ifa.imr_ifindex = static_cast<int>(ifindex);
  // Loopback delivery lets listeners on the sending host, such as a client in the same namespace,
  // receive the multicast answers.
  unsigned char loop = 1, ttl = 31;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The result is ignored: to the client a failed send looks like a lost datagram, which UDP
// discovery has to tolerate anyway.
void SendTo(int fd, const std::string& data, const sockaddr_in& to) {
  ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

sockaddr_in Addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Appends v high byte first, as DNS wants it: 120 becomes 00 78. Bits above the low 16 are
// dropped.
void PutU16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Writes each label behind a length byte and ends with a zero byte, without compression.
// {"_tarn-nvr", "_tcp", "local"} takes 10 + 5 + 6 + 1 = 22 bytes.
void PutName(std::string& out, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    out.push_back(static_cast<char>(l.size()));
    out += l;
  }
  out.push_back('\0');
}

// The length field comes from rdata.size(), so the caller has to finish rdata in its own string
// before calling.
void PutRecord(std::string& out, const std::vector<std::string>& owner, unsigned type,
               const std::string& rdata) {
  PutName(out, owner);
  PutU16(out, type);
  PutU16(out, 0x8001);  // IN, cache flush
  PutU16(out, 0);
  PutU16(out, 120);  // TTL
  PutU16(out, static_cast<unsigned>(rdata.size()));
  out += rdata;
}

// The labels of a query's question, or empty when the datagram is not a one-question query.
std::vector<std::string> QueryName(const char* p, size_t n) {
  std::vector<std::string> labels;
  // 17 bytes is the smallest possible question: a 12-byte header, the root name's single byte, and
  // 2 bytes each for type and class. The top bit of byte 2 marks a response, which must not be
  // answered.
  if (n < 17 || (static_cast<unsigned char>(p[2]) & 0x80) != 0) return {};
  if (p[4] != 0 || p[5] != 1) return {};
  size_t pos = 12;
  while (pos < n && p[pos] != 0) {
    size_t len = static_cast<unsigned char>(p[pos]);
    // Lengths from 0xC0 up are compression pointers, which are refused rather than followed. The
    // second test keeps the label inside the datagram: with n = 20 and pos = 12, a length of 7
    // just fits and 8 is refused.
    if (len >= 0xC0 || pos + 1 + len > n) return {};
    labels.emplace_back(p + pos + 1, len);
    pos += 1 + len;
  }
  return labels;
}

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Owns the descriptors (-1 means not open), the servers and the threads. The threads and the
// description handler hold a raw pointer to this object, so it must keep its address and outlive
// them.
struct LanFace::Impl {
  LanOptions opts;
  std::string serial;
  std::unique_ptr<Front> relay;
  std::unique_ptr<http::Server> description_server;
  int mdns_fd = -1, ssdp_fd = -1, send_fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> mdns_queries{0}, ssdp_searches{0}, description_fetches{0};
  std::vector<std::thread> threads;

  // Also cleans up after a Start that failed halfway. The order matters: stop is set, then the
  // threads are joined, and only then are the descriptors closed, so that no thread polls a closed
  // or reused number. ReceiveLoop wakes every 100 ms, which bounds the wait for an idle thread.
  ~Impl() {
    stop = true;
    for (auto& t : threads) t.join();
    for (int fd : {mdns_fd, ssdp_fd, send_fd}) {
      if (fd >= 0) ::close(fd);
    }
    // Shut down here in the body because the handler increments description_fetches, a member
    // declared after the server and therefore destroyed before it.
    if (description_server) (void)description_server->Shutdown(std::chrono::seconds(2));
  }

  // Builds one packet that resolves the service completely: the PTR as the answer, with SRV, TXT
  // and A as the three additional records. The queried labels come back as the PTR's owner name,
  // and the header counts must match the PutRecord calls below.
  std::string MdnsAnswer(const std::vector<std::string>& service) const {
    const std::string instance = fmt::format("{} - {}", opts.model, serial);
    // The instance is a single label, spaces included, placed before the service labels: "TARN
    // Q1615 Mk III - <serial>", "_tarn-video", "_tcp", "local".
    std::vector<std::string> inst_name = {instance};
    inst_name.insert(inst_name.end(), service.begin(), service.end());
    const std::vector<std::string> host = {"tarn-" + Lower(serial), "local"};
    const bool https = !service.empty() && service[0] == "_zemra-https";

    std::string out;
    PutU16(out, 0);       // ID
    PutU16(out, 0x8400);  // response, authoritative
    PutU16(out, 0);       // QDCOUNT
    PutU16(out, 1);       // ANCOUNT
    PutU16(out, 0);       // NSCOUNT
    PutU16(out, 3);       // ARCOUNT
    std::string ptr;
    PutName(ptr, inst_name);
    PutRecord(out, service, 12, ptr);
    std::string srv;
    // SRV data is priority, weight, port and target, in that order; the first two are zero because
    // there is only one target.
    PutU16(srv, 0);
    PutU16(srv, 0);
    PutU16(srv, static_cast<unsigned>(https ? opts.https_port : opts.http_port));
    PutName(srv, host);
    PutRecord(out, inst_name, 33, srv);
    std::string txt;
    const std::string mac = "macaddress=" + serial;
    // TXT data is a run of length-prefixed strings. "macaddress=" has 11 characters, so a
    // 12-character serial gives a length byte of 23.
    txt.push_back(static_cast<char>(mac.size()));
    txt += mac;
    PutRecord(out, inst_name, 16, txt);
    std::string a(4, '\0');
    inet_pton(AF_INET, opts.address.c_str(), a.data());
    PutRecord(out, host, 1, a);
    return out;
  }

  // Hands every datagram of fd to handle until stopped.
  template <class Handle>
  void ReceiveLoop(int fd, Handle handle) {
    char buf[4096];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The timeout lets the loop look at stop ten times a second. Timeouts and interrupted polls
      // both just go round again.
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The view points into buf and is valid only during the call. The handler runs on this
      // thread, so datagrams of one socket are handled one at a time.
      if (n > 0) handle(std::string_view(buf, static_cast<size_t>(n)), from);
    }
  }

  void MdnsLoop() {
    ReceiveLoop(mdns_fd, [this](std::string_view m, const sockaddr_in& from) { OnQuery(m, from); });
  }

  void OnQuery(std::string_view m, const sockaddr_in& from) {
    auto name = QueryName(m.data(), m.size());
    // An empty result from QueryName is dropped here too. Names with more than three labels and
    // names in another letter case do not match.
    if (name.size() != 3 || name[1] != "_tcp" || name[2] != "local") return;
    static const char* kServices[] = {"_zemra-https", "_zemra-http", "_tarn-video", "_tarn-nvr"};
    if (std::find(std::begin(kServices), std::end(kServices), name[0]) == std::end(kServices)) {
      return;
    }
    // Counted before the answer leaves, so a client that has the answer also finds its query
    // counted.
    ++mdns_queries;
    const std::string answer = MdnsAnswer(name);
    if (ntohs(from.sin_port) == 5353) {
      SendTo(send_fd, answer, Addr(kMdnsGroup, 5353));
    } else {
      SendTo(send_fd, answer, from);
    }
  }

  void SsdpLoop() {
    ReceiveLoop(ssdp_fd,
                [this](std::string_view m, const sockaddr_in& from) { OnSearch(m, from); });
  }

  void OnSearch(std::string_view m, const sockaddr_in& from) {
    if (m.rfind("M-SEARCH * HTTP/1.1\r\n", 0) != 0) return;
    // The closing CRLF is part of the match, so a longer target that merely begins with ours is
    // not accepted. Header case and the single space must match exactly.
    if (m.find("ST: " + opts.ssdp_target + "\r\n") == std::string_view::npos &&
        m.find("ST: ssdp:all\r\n") == std::string_view::npos) {
      return;
    }
    ++ssdp_searches;
    // ST and USN carry the configured target even when the search was for ssdp:all.
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: {}\r\n"
        "SERVER: Linux/5.10 UPnP/1.0 Tarn/1.0\r\nST: {}\r\nUSN: "
        "uuid:Upnp-BasicDevice-1_0-{}::{}\r\n\r\n",
        LocationURL(), opts.ssdp_target, serial, opts.ssdp_target);
    SendTo(send_fd, answer, from);
  }

  std::string LocationURL() const {
    const std::string host = opts.location_host.empty() ? opts.address : opts.location_host;
    return fmt::format("http://{}:{}/description.xml", host,
                       description_server ? description_server->Port() : 0);
  }
};

std::string LanFace::DefaultDescription(const std::string& serial, const std::string& model,
                                        const std::string& address, int http_port) {
  const std::string presentation = http_port == 80
                                       ? fmt::format("http://{}/", address)
                                       : fmt::format("http://{}:{}/", address, http_port);
  // The model number is the model without its first word: "TARN Q1615 Mk III" gives "Q1615 Mk
  // III". Without a space, npos + 1 wraps to 0 and the whole model is used. Only serialNumber is
  // lowered; the UDN keeps the serial as given, matching the USN in the SSDP answer.
  return fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
      "<specVersion><major>1</major><minor>0</minor></specVersion>\n"
      "<URLBase>{0}</URLBase>\n"
      "<device>\n"
      "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>\n"
      "<friendlyName>{1} - {2}</friendlyName>\n"
      "<manufacturer>TARN</manufacturer>\n"
      "<manufacturerURL>http://www.tarn.example/</manufacturerURL>\n"
      "<modelDescription>TARN Network Camera</modelDescription>\n"
      "<modelName>{1}</modelName>\n"
      "<modelNumber>{3}</modelNumber>\n"
      "<modelURL>http://www.tarn.example/</modelURL>\n"
      "<serialNumber>{4}</serialNumber>\n"
      "<UDN>uuid:Upnp-BasicDevice-1_0-{2}</UDN>\n"
      "<serviceList><service><serviceType>urn:tarn-com:service:BasicService:1</serviceType>"
      "</service></serviceList>\n"
      "<presentationURL>{0}</presentationURL>\n"
      "</device>\n"
      "</root>\n",
      presentation, model, serial, model.substr(model.find(' ') + 1), Lower(serial));
}

// Everything that can fail comes before the threads, and each early return destroys impl, which
// closes what was opened so far.
errors::Result<std::unique_ptr<LanFace>> LanFace::Start(const SimDevice& device,
                                                        LanOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->serial = device.Serial();
  // Refers to the stored copy, since options has been moved from.
  const auto& o = impl->opts;
  if (o.http_port != 0) {
    impl->relay = std::make_unique<Front>(
        device.Port(), true, [](std::string_view) { return false; }, o.address,
        static_cast<uint16_t>(o.http_port));
    if (!impl->relay->ok()) {
      return errors::Failf("simdevice: could not listen on {}:{}", o.address, o.http_port);
    }
  }
  if (o.ssdp) {
    http::ServerOptions so;
    so.host = o.address;
    so.port = 0;
    const std::string doc = o.description.empty()
                                ? DefaultDescription(impl->serial, o.model, o.address, o.http_port)
                                : o.description;
    Impl* raw = impl.get();
    // The handler owns its copy of doc but reaches the counter through raw, so it must not run
    // after Impl is gone.
    auto server = http::Server::Listen(so, [raw, doc](http::Request& req) {
      if (req.path != "/description.xml") return http::Response::Error(404);
      ++raw->description_fetches;
      http::Response r;
      r.headers.Set("Content-Type", "text/xml");
      r.body = doc;
      return r;
    });
    if (!server) return tl::unexpected(server.error());
    impl->description_server = std::move(*server);
  }
  // Zero is if_nametoindex's failure value. The lookup runs even with both protocols off, so an
  // unknown interface fails Start in any case.
  const unsigned ifindex = if_nametoindex(o.interface.c_str());
  if (ifindex == 0) return errors::Failf("simdevice: no interface {}", o.interface);
  impl->send_fd = SenderSocket(o.address, ifindex);
  if (impl->send_fd < 0) return errors::Failf("simdevice: no sender socket on {}", o.address);
  if (o.mdns) {
    impl->mdns_fd = GroupSocket(kMdnsGroup, 5353, ifindex);
    if (impl->mdns_fd < 0) return errors::Fail("simdevice: no mDNS socket");
  }
  if (o.ssdp) {
    impl->ssdp_fd = GroupSocket(kSsdpGroup, 1900, ifindex);
    if (impl->ssdp_fd < 0) return errors::Fail("simdevice: no SSDP socket");
  }
  // Moving the unique_ptr below leaves the object in place, so the pointer the threads capture
  // stays valid.
  Impl* raw = impl.get();
  if (o.mdns) impl->threads.emplace_back([raw] { raw->MdnsLoop(); });
  if (o.ssdp) impl->threads.emplace_back([raw] { raw->SsdpLoop(); });
  return std::unique_ptr<LanFace>(new LanFace(std::move(impl)));
}

LanFace::LanFace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is complete, as unique_ptr requires; the stopping and joining happen
// in ~Impl.
LanFace::~LanFace() = default;

std::string LanFace::DescriptionURL() const { return impl_->LocationURL(); }
int LanFace::MdnsQueries() const { return impl_->mdns_queries; }
int LanFace::SsdpSearches() const { return impl_->ssdp_searches; }
int LanFace::DescriptionFetches() const { return impl_->description_fetches; }

}  // namespace simdevice
