/*
 * Lists, controls and installs applications on a device through its HTTP API. The Handler methods
 * build a request and send it through a CgiHandler, by default a CgiAdapter over cgi::Handler,
 * then check the HTTP status before reading the body. Replies come in three forms: XML for the
 * detailed list, JSON for the package manager and plain text for an upload. A 200 status does not
 * settle the outcome for these, because each form can report a failure in its body. Uploads are
 * streamed: one function feeds the package into a pipe while the request reads from it.
 */
#include "pkg/zemra/dulo/dulo.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <thread>

#include "base/log/log.h"
#include "base/text/text.h"
#include "fmt/format.h"
#include "httpclient/multipart.h"
#include "httpclient/url.h"

namespace dulo {
namespace {

// Forwards each call to a cgi::Handler unchanged. Handler depends only on the CgiHandler
// interface, so another implementation can take this one's place. The shared pointer keeps the
// cgi::Handler alive as long as the adapter.
class CgiAdapter : public CgiHandler {
 public:
  explicit CgiAdapter(std::shared_ptr<const cgi::Handler> h) : h_(std::move(h)) {}
  errors::Result<std::string> GetTextRequest(std::stop_token ctx, cgi::Duration timeout,
                                             const zemra::Device& device,
                                             std::string_view path) const override {
    return h_->GetTextRequest(ctx, timeout, device, path);
  }
  errors::Result<std::string> PostTextRequest(std::stop_token ctx, cgi::Duration timeout,
                                              const zemra::Device& device, std::string_view path,
                                              std::string body) const override {
    return h_->PostTextRequest(ctx, timeout, device, path, std::move(body));
  }
  errors::Result<cgi::SendResult> Send(http::client::Request req, cgi::Duration timeout,
                                       const zemra::Device& device) const override {
    return h_->Send(std::move(req), timeout, device);
  }

 private:
  std::shared_ptr<const cgi::Handler> h_;
};

// strconv.ParseInt's reading of an XML integer attribute (surrounding space allowed).
errors::Result<int64_t> ParseIntAttr(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // A missing attribute reads as "" in pugixml, so an absent number becomes 0 and not an error.
  if (s.empty()) return int64_t{0};
  std::string_view digits = s;
  // from_chars accepts a minus sign but no plus sign, so a leading plus is taken off first.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be used up: "12a" stops at the "a" and fails.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) {
    return errors::Failf("strconv.ParseInt: parsing {}: invalid syntax", text::Quote(s));
  }
  return v;
}

// Members of a JSON object read into typed fields: null and
// absent leave the zero value, a wrong type fails.
template <class T>
errors::Status Member(const nlohmann::json& obj, const char* name, T& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return errors::Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string())
      return errors::Failf("member \"{}\": want a string, got {}", name, it->type_name());
    out = it->template get<std::string>();
  } else {
    // A number written with a fraction or exponent is stored as a float, so 3.0 is refused even
    // though its value is whole.
    if (!it->is_number_integer()) {
      return errors::Failf("member \"{}\": want an integer, got {}", name, it->type_name());
    }
    // nlohmann::json stores a parsed number without a minus sign as uint64_t. It is compared in
    // that type, because reading a value above the int64_t maximum as signed would change it. For
    // a 32-bit T, 3000000000 exceeds 2147483647 and is refused.
    if (it->is_number_unsigned()) {
      auto v = it->template get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return errors::Failf("member \"{}\": {} is out of range", name, v);
      }
      out = static_cast<T>(v);
    } else {
      auto v = it->template get<int64_t>();
      // The upper bound is tested only for positive values; a negative one cast to uint64_t would
      // become huge and be refused wrongly.
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 &&
           static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return errors::Failf("member \"{}\": {} is out of range", name, v);
      }
      out = static_cast<T>(v);
    }
  }
  return errors::Ok();
}

// The reply before it is judged: error is set when the reply has a non-null "error" member,
// whatever data holds.
struct GetInfoResp {
  PackageManagerGetInfoData data;
  std::optional<PackageManagerError> error;
};

// Reads the reply strictly as to types but leniently as to presence: an absent or null member
// keeps its default, members not named here are ignored, and one wrong type fails the whole reply.
errors::Result<GetInfoResp> DecodeGetInfo(const std::string& body) {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value and must
  // be tested for before use.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return errors::Fail("invalid character in JSON reply");
  if (!j.is_object()) return errors::Failf("reply: want an object, got {}", j.type_name());
  GetInfoResp r;
  // These members are checked for being strings, but their values are not used.
  std::string ignored;
  for (const char* m : {"apiVersion", "context", "method"}) {
    if (auto st = Member(j, m, ignored); !st) return tl::unexpected(st.error());
  }
  if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
    if (!d->is_object())
      return errors::Failf("member \"data\": want an object, got {}", d->type_name());
    if (auto items = d->find("items"); items != d->end() && !items->is_null()) {
      if (!items->is_array())
        return errors::Failf("member \"data.items\": want a list, got {}", items->type_name());
      for (const auto& it : *items) {
        if (!it.is_object())
          return errors::Failf("an item of \"data.items\": want an object, got {}", it.type_name());
        PackageManagerGetInfoItem item;
        // The first failure stops the chain, so the error names the first wrong member in this
        // order.
        errors::Status st = Member(it, "generation", item.Generation);
        if (st) st = Member(it, "id", item.ID);
        if (st) st = Member(it, "versionName", item.VersionName);
        if (st) st = Member(it, "versionCode", item.VersionCode);
        if (st) st = Member(it, "signedStatus", item.SignedStatus);
        if (st) st = Member(it, "state", item.State);
        if (st) st = Member(it, "mainPage", item.MainPage);
        if (st) st = Member(it, "name", item.Name);
        if (st) st = Member(it, "maintainerName", item.MaintainerName);
        if (!st) return tl::unexpected(st.error());
        r.data.Items.push_back(std::move(item));
      }
    }
  }
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    if (!e->is_object())
      return errors::Failf("member \"error\": want an object, got {}", e->type_name());
    PackageManagerError pe;
    if (auto st = Member(*e, "code", pe.Code); !st) return tl::unexpected(st.error());
    if (auto st = Member(*e, "message", pe.Message); !st) return tl::unexpected(st.error());
    // Set even for an empty object, so "error": {} still counts as a failure, with the default
    // code and message.
    r.error = pe;
  }
  return r;
}

// Writes the one-part form to the pipe; a package read failure ends the body with that
// error so that the transfer is aborted rather than completed.
void copyFromReaderToWriter(http::client::MultipartWriter& mw, http::client::Reader& package,
                            http::client::PipeWriter& writer, const zemra::Device& device,
                            const std::string& fileName) {
  if (auto st = mw.CreateFormFile("file", fileName); !st) {
    logging::Warnf("SendDulo[{}] CreateFormFile: {}", device, st.error().Message());
    writer.Close();
    return;
  }
  // The package passes through in pieces of up to 32 KiB, so this buffer does not grow with the
  // package's size.
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto n = package.Read(buf.data(), buf.size());
    if (!n) {
      logging::Warnf("SendDulo[{}] io.Copy: {}", device, n.error().Message());
      writer.CloseWithError(n.error());
      return;
    }
    // A read of zero bytes marks the end of the package.
    if (*n == 0) break;
    if (auto st = mw.Write(std::string_view(buf.data(), *n)); !st) {
      logging::Warnf("SendDulo[{}] io.Copy: {}", device, st.error().Message());
      writer.CloseWithError(st.error());
      return;
    }
  }
  // Writes the closing boundary, without which the form is incomplete. It must come before the
  // pipe is closed, as nothing can be added to the body after that.
  if (auto st = mw.Close(); !st)
    logging::Warnf("SendDulo[{}] multipartWriter.Close: {}", device, st.error().Message());
  writer.Close();
}

}  // namespace

std::shared_ptr<CgiHandler> FromCgi(std::shared_ptr<const cgi::Handler> h) {
  return std::make_shared<CgiAdapter>(std::move(h));
}

Handler New(std::shared_ptr<const cgi::Handler> cgi_handler) {
  return Handler(FromCgi(std::move(cgi_handler)));
}

// Returns copies in their original order; Items is left as it was. The result is empty when no
// item matches.
std::vector<PackageManagerGetInfoItem> PackageManagerGetInfoData::Generation3Apps() const {
  std::vector<PackageManagerGetInfoItem> out;
  for (const auto& i : Items) {
    if (i.Generation == 3) out.push_back(i);
  }
  return out;
}

errors::Result<DetailedReply> ParseDetailedReply(const std::string& xml) {
  pugi::xml_document doc;
  auto res = doc.load_string(xml.c_str());
  if (!res) return errors::Failf("XML syntax error: {}", res.description());
  pugi::xml_node root = doc.document_element();
  // Well-formed XML of another kind, such as an HTML error page, is refused here and not taken for
  // an empty list.
  if (std::string_view(root.name()) != "reply") {
    return errors::Failf("expected element type <reply> but have <{}>", root.name());
  }
  DetailedReply r;
  r.Result = root.attribute("result").value();
  // Only direct children of the root are read. A reply without one gives an empty list, and Result
  // is left for the caller to judge.
  for (pugi::xml_node app : root.children("application")) {
    DetailedApplication a;
    a.Name = app.attribute("Name").value();
    a.NiceName = app.attribute("NiceName").value();
    a.Vendor = app.attribute("Vendor").value();
    a.Version = app.attribute("Version").value();
    // One bad ApplicationID fails the whole list; no partial list is returned.
    auto id = ParseIntAttr(app.attribute("ApplicationID").value());
    if (!id) return tl::unexpected(id.error());
    a.ApplicationID = *id;
    a.Status = app.attribute("Status").value();
    a.ConfigurationPage = app.attribute("ConfigurationPage").value();
    a.VendorHomePage = app.attribute("VendorHomePage").value();
    r.ApplicationList.push_back(std::move(a));
  }
  return r;
}

// An error member wins over data: if the reply has both, the data is dropped. With neither, the
// result is an empty Items list and no error.
errors::Result<PackageManagerGetInfoData> ParsePackageManagerGetInfo(const std::string& body) {
  auto r = DecodeGetInfo(body);
  if (!r) return errors::Wrap(r.error(), "failed to unmarshal response");
  if (r->error) {
    return errors::Failf("cgi returned an error with code {} and message {}", r->error->Code,
                         text::Quote(r->error->Message));
  }
  return std::move(r->data);
}

// Three checks follow in order: the HTTP status, the XML and the result attribute. Only the first
// yields a device error that carries a status; the other two are plain errors that name the
// device.
errors::Result<std::vector<DetailedApplication>> Handler::ListDetails(
    std::stop_token ctx, const zemra::Device& device) const {
  http::client::Request req;
  req.url = device.URL + "tarn-cgi/applications/list.cgi";
  req.stop = ctx;
  if (auto u = http::client::ParseURL(req.url); !u) return tl::unexpected(u.error());
  auto r = CgiClient->Send(req, timeouts_.list, device);
  if (!r) return tl::unexpected(r.error());
  if (r->status_code != 200) {
    return errors::Fail(
        zemra::NewError(device, r->status_code, "failed to get detailed list of installed dulos"));
  }
  auto reply = ParseDetailedReply(r->body);
  if (!reply) {
    return errors::Failf("could not parse detailed list data of installed dulos result from {}, {}",
                         device, reply.error().Message());
  }
  std::string result = reply->Result;
  // Upper-casing first makes the search ignore letter case, so "ok" and "Ok" pass. A missing
  // result attribute is an empty string and fails.
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (result.find("OK") == std::string::npos) {
    return errors::Failf("could not detailed list of installed dulos result from {}", device);
  }
  return std::move(reply->ApplicationList);
}

// Shared by Start, Stop, Restart and Remove, which differ only in the action word. That word also
// appears in the error text.
errors::Status Handler::doCmd(std::stop_token ctx, const zemra::Device& device,
                              const std::string& action, const std::string& package) const {
  http::client::Request req;
  // The package name is escaped so that it can't alter the query: "a&b" is sent as "a%26b". The
  // action needs no escaping, as the callers pass fixed words.
  req.url = device.URL + "tarn-cgi/applications/control.cgi?action=" + action +
            "&package=" + http::client::QueryEscape(package);
  req.stop = ctx;
  if (auto u = http::client::ParseURL(req.url); !u) return tl::unexpected(u.error());
  auto r = CgiClient->Send(req, timeouts_.control, device);
  if (!r) return tl::unexpected(r.error());
  if (r->status_code == 200) return errors::Ok();
  return errors::Fail(zemra::NewError(
      device, r->status_code,
      fmt::format("failed to {} application {} in {}", action, text::Quote(package), device)));
}

errors::Status Handler::Start(std::stop_token ctx, const zemra::Device& d,
                              const std::string& p) const {
  return doCmd(ctx, d, "start", p);
}
errors::Status Handler::Stop(std::stop_token ctx, const zemra::Device& d,
                             const std::string& p) const {
  return doCmd(ctx, d, "stop", p);
}
errors::Status Handler::Restart(std::stop_token ctx, const zemra::Device& d,
                                const std::string& p) const {
  return doCmd(ctx, d, "restart", p);
}
errors::Status Handler::Remove(std::stop_token ctx, const zemra::Device& d,
                               const std::string& p) const {
  return doCmd(ctx, d, "remove", p);
}

errors::Result<PackageManagerGetInfoData> Handler::PackageManagerGetInfo(
    const zemra::Device& device) const {
  const std::string body = R"({"apiVersion":"1.0","method":"getInfo"})";
  // An empty stop token is passed because this method takes none, so a caller can't cancel it and
  // the package_manager timeout bounds the wait.
  auto r = CgiClient->PostTextRequest({}, timeouts_.package_manager, device,
                                      "tarn-cgi/packagemanager.cgi", body);
  if (!r) return errors::Wrap(r.error(), "failed to do request");
  return ParsePackageManagerGetInfo(*r);
}

// Reads the outcome of an upload from its text. A body without "Error" is a success. Otherwise the
// number after the first colon picks the message: "Error: 2" leaves " 2" after the colon, drops
// the space and gives "Verification failed".
errors::Status parseDeployDuloErr(int status, const zemra::Device& device,
                                  const std::string& body) {
  if (body.find("Error") == std::string::npos) return errors::Ok();
  std::string message = "Unable to parse error value from response";
  size_t first = body.find(':');
  if (first != std::string::npos) {
    // The value ends at the next colon, or at the end of the body if there is none.
    size_t second = body.find(':', first + 1);
    std::string_view value = std::string_view(body).substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    // Only one leading space is dropped; a second one makes the number unreadable and keeps the
    // default message.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    int code = 0;
    std::string_view digits = value;
    bool neg = !digits.empty() && (digits.front() == '-' || digits.front() == '+');
    if (neg) digits.remove_prefix(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // The field must be a number and nothing else. Text, a number too large for int or trailing
    // characters leave the "Unable to parse" message in place.
    if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size()) {
      if (value.front() == '-') code = -code;
      switch (code) {
        case 1:
          message = "No valid package";
          break;
        case 2:
          message = "Verification failed";
          break;
        case 3:
          message = "Package too large or disk is full";
          break;
        case 5:
          message = "Package not compatible";
          break;
        // Codes not listed, such as 4, are still failures.
        default:
          message = "Unspecified error";
      }
    }
  }
  return errors::Fail(zemra::NewError(device, status, message));
}

// Streams the package to the device as a one-part form. package is read once, from its current
// position, so a caller needs a fresh reader to try again. size is only logged and does not affect
// the transfer.
errors::Status Handler::SendDuloToDevice(const zemra::Device& device, http::client::Reader& package,
                                         int64_t size, const std::string& fileName,
                                         std::stop_token stop) const {
  logging::Debugf("SendDuloToDevice[{}] size:{}", text::Quote(device.URL), size);
  http::client::MultipartPipe upload;
  // The header carries the boundary that separates the parts, so it must come from the same
  // multipart writer that produces the body.
  const std::string content_type = upload.Multipart().FormDataContentType();
  // The callback holds references to package, device and fileName, so they must stay valid for as
  // long as it can run.
  upload.Start([&] {
    copyFromReaderToWriter(upload.Multipart(), package, upload.Writer(), device, fileName);
  });

  http::client::Request req;
  req.method = "POST";
  req.url = device.URL + "tarn-cgi/applications/upload.cgi";
  logging::Debugf("SendDulo[{}] Request:{}", device, req.url);
  if (auto u = http::client::ParseURL(req.url); !u) {
    return errors::Wrapf(u.error(), "sendDuloToDevice[{}] POST Error", device);
  }
  // The request reads what the callback writes, so the form is never built up whole in this
  // function.
  req.body_reader = upload.Body();
  req.content_length = -1;  // chunked
  req.stop = std::move(stop);
  req.header.Set("Content-Type", content_type);
  auto r = CgiClient->Send(std::move(req), timeouts_.upload, device);
  if (!r) return errors::Wrapf(r.error(), "sendDuloToDevice[{}] POST Error", device);
  if (r->status_code != 200) return errors::Failf("send Dulo status code: {}", r->status_code);
  // The status is known to be 200 here, so a failure found in the body becomes a device error that
  // carries 200.
  if (auto st = parseDeployDuloErr(200, device, r->body); !st) {
    return errors::Wrapf(st.error(), "sendDuloToDevice[{}] Deploy error", device);
  }
  return errors::Ok();
}

}  // namespace dulo
