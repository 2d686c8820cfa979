/*
 * Queries, installs, commits and rolls back firmware through two device endpoints. An install
 * first asks the management endpoint for its status, and the answer decides which endpoint gets
 * the image. A pump then writes the multipart form into a pipe while the request reads from it
 * under a length computed beforehand, so the form's layout and the length formula must change
 * together. Status, commit and rollback share one JSON command path that returns the decoded reply
 * beside the error, so a caller can use what was read even on failure.
 */
#include "pkg/zemra/firmwaredeploy/firmwaredeploy.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log/log.h"
#include "base/text/text.h"
#include "fmt/format.h"
#include "httpclient/multipart.h"
#include "httpclient/url.h"

namespace firmwaredeploy {
namespace {

// Neither path starts with a slash, so device.URL has to end in one.
constexpr char kManagementPath[] = "tarn-cgi/admin/firmwaremanagement.cgi";
constexpr char kUpgradePath[] = "tarn-cgi/admin/firmwareupgrade.cgi";

// An absent or null member leaves out unchanged and is no error; another type is. The type is
// tested before get, which would throw on a mismatch.
errors::Status String(const nlohmann::json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return errors::Ok();
  if (!it->is_string()) {
    return errors::Failf("member \"{}\": want a string, got {}", name, it->type_name());
  }
  out = it->get<std::string>();
  return errors::Ok();
}

// These headers are counted in the constants of calculateContentLength, so changing a character
// here means changing the sum there.
errors::Status appendFirmwareManagementCommandPart(http::client::MultipartWriter& mw,
                                                   const std::string& command) {
  http::client::Header h;
  h.Set("Content-Disposition", "form-data; name=\"command\"");
  h.Set("Content-Type", "application/json");
  if (auto st = mw.CreatePart(h); !st) return st;
  return mw.Write(command);
}

// Writes the upload form into the pipe. Any failure, an image read failure included, ends the
// body with that error, so the transfer is aborted rather than completed or sent short of its
// declared length.
void copyFromReaderToWriter(http::client::MultipartWriter& mw, http::client::Reader& image,
                            http::client::PipeWriter& writer, const zemra::Device& device,
                            bool firmwareManagement, bool factoryDefault) {
  // The command comes before the image in the form, and its part is what adds the third boundary
  // to the declared length.
  if (firmwareManagement) {
    if (auto st = appendFirmwareManagementCommandPart(
            mw, getFirmwareManagementUpgradeCommandBody(factoryDefault));
        !st) {
      logging::Warnf("SendFW[{}] appendFirmwareManagementCommandPart failed: {}", device,
                     st.error().Message());
      writer.CloseWithError(st.error());
      return;
    }
  }
  // Both names are part of the fixed byte count in calculateContentLength; a longer file name
  // would make the body exceed its declared length.
  if (auto st = mw.CreateFormFile("file", "fimage"); !st) {
    logging::Warnf("SendFW[{}] CreateFormFile: {}", device, st.error().Message());
    writer.CloseWithError(st.error());
    return;
  }
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto n = image.Read(buf.data(), buf.size());
    // A failed read is carried in st, which also keeps *n from being evaluated below. A successful
    // read of zero bytes is the end of the image.
    errors::Status st = n ? errors::Ok() : errors::Status(tl::unexpected(n.error()));
    if (n && *n == 0) break;
    if (st) st = mw.Write(std::string_view(buf.data(), *n));
    if (!st) {
      logging::Warnf("SendFW[{}] io.Copy: {}", device, st.error().Message());
      writer.CloseWithError(st.error());
      return;
    }
  }
  // Writes the closing boundary, so it has to come before the pipe is closed; without it the form
  // would be incomplete.
  if (auto st = mw.Close(); !st) {
    logging::Warnf("SendFW[{}] multipartWriter.Close: {}", device, st.error().Message());
    writer.CloseWithError(st.error());
    return;
  }
  writer.Close();
}

}  // namespace

Handler New(std::shared_ptr<const cgi::Handler> cgi_handler) {
  return Handler(std::move(cgi_handler));
}

// An install calls this twice, for the part's content and for its length, and both calls need the
// same factoryDefault: the texts are 124 and 119 bytes long. Without a factory default autoCommit
// is "never", which leaves the commit to a separate command.
std::string getFirmwareManagementUpgradeCommandBody(bool factoryDefault) {
  if (factoryDefault) {
    return R"({"apiVersion":"1.0","method":"upgrade","params":{"autoRollback":"never","factoryDefaultMode":"hard","autoCommit":"started"}})";
  }
  return R"({"apiVersion":"1.0","method":"upgrade","params":{"autoRollback":"15","factoryDefaultMode":"none","autoCommit":"never"}})";
}

// The constants are the delimiters, line breaks and part headers around the content. The file part
// and the closing delimiter take 118 bytes and two boundaries; the command part adds 88 bytes, a
// boundary and its text. For a 60-character boundary and a 1000-byte image this gives 1000 + 120 +
// 118 = 1238, or 1000 + 180 + 119 + 206 = 1505 with the command that does no factory default.
int64_t calculateContentLength(int64_t boundaryLength, int64_t size, bool firmwareManagement,
                               bool factoryDefault) {
  if (firmwareManagement) {
    const auto command =
        static_cast<int64_t>(getFirmwareManagementUpgradeCommandBody(factoryDefault).size());
    return size + 3 * boundaryLength + command + 206;
  }
  return size + 2 * boundaryLength + 118;
}

// Unknown members are ignored, and absent or null ones keep their defaults. On failure partial, if
// given, receives what was decoded up to that point; on success it is left untouched.
errors::Result<FirmwareManagementStatus> DecodeStatus(const std::string& body,
                                                      FirmwareManagementStatus* partial) {
  FirmwareManagementStatus s;
  auto done = [&](errors::Error e) -> errors::Result<FirmwareManagementStatus> {
    if (partial) *partial = s;
    return tl::unexpected(std::move(e));
  };
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return done(errors::Error("invalid character in JSON reply"));
  if (!j.is_object())
    return done(errors::Error(fmt::format("reply: want an object, got {}", j.type_name())));
  for (auto [name, field] : {std::pair{"apiVersion", &s.APIVersion},
                             std::pair{"context", &s.Context}, std::pair{"method", &s.Method}}) {
    if (auto st = String(j, name, *field); !st) return done(st.error());
  }
  if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
    if (!d->is_object())
      return done(
          errors::Error(fmt::format("member \"data\": want an object, got {}", d->type_name())));
    FirmwareManagementStatusData data;
    for (auto [name, field] :
         {std::pair{"activeFirmwareVersion", &data.ActiveFirmwareVersion},
          std::pair{"activeFirmwarePart", &data.ActiveFirmwarePart},
          std::pair{"inactiveFirmwareVersion", &data.InactiveFirmwareVersion}}) {
      if (auto st = String(*d, name, *field); !st) return done(st.error());
    }
    if (auto c = d->find("isCommitted"); c != d->end() && !c->is_null()) {
      if (!c->is_boolean()) {
        return done(errors::Error(
            fmt::format("member \"data.isCommitted\": want a boolean, got {}", c->type_name())));
      }
      data.IsCommitted = c->get<bool>();
    }
    if (auto t = d->find("lastUpgradeAt"); t != d->end() && !t->is_null()) {
      if (!t->is_string())
        return done(errors::Error(
            fmt::format("member \"data.lastUpgradeAt\": want a string, got {}", t->type_name())));
      auto parsed = timeutil::Time::ParseRFC3339(t->get<std::string>());
      if (!parsed) return done(parsed.error());
      data.LastUpgradeAt = *parsed;
    }
    // Stored once every member has been read, so a partial result has complete data or none.
    s.Data = data;
  }
  // Decoded after data, so a malformed error object still leaves the data in the partial result.
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    if (!e->is_object())
      return done(
          errors::Error(fmt::format("member \"error\": want an object, got {}", e->type_name())));
    FirmwareManagementStatusError err;
    if (auto c = e->find("code"); c != e->end() && !c->is_null()) {
      if (!c->is_number_integer())
        return done(errors::Error(
            fmt::format("member \"error.code\": want an integer, got {}", c->type_name())));
      err.Code = c->get<int64_t>();
    }
    if (auto st = String(*e, "message", err.Message); !st) return done(st.error());
    s.Error = err;
  }
  return s;
}

// The pair holds an empty status when no usable reply arrived, the partly decoded one when
// decoding failed, and the full one otherwise.
std::pair<FirmwareManagementStatus, errors::Status> Handler::firmwareManagementCommand(
    const zemra::Device& device, const std::string& method) const {
  http::client::Request req;
  req.method = "POST";
  req.url = device.URL + kManagementPath;
  // Doubled braces are literal ones for the formatter, and dump adds the quotes, so "status" gives
  // {"apiVersion":"1.0","method":"status"}.
  req.body = fmt::format(R"({{"apiVersion":"1.0","method":{}}})", nlohmann::json(method).dump());
  req.header.Set("Content-Type", "application/json");
  if (auto u = http::client::ParseURL(req.url); !u) {
    return {{}, errors::Failf("unable to create request: {}", u.error().Message())};
  }
  req.stop = options_.stop;
  auto r = httpClient->Send(std::move(req), options_.commandTimeout, device);
  if (!r) {
    return {{},
            errors::Fail(errors::Error::WithText(
                r.error(), "failed to send request: " + r.error().Message()))};
  }
  if (r->status_code != 200)
    return {{}, errors::Failf("unexpected status code: {}", r->status_code)};
  // Qualified because inside Handler the plain name finds the method of that name, not the type.
  firmwaredeploy::FirmwareManagementStatus partial;
  auto s = DecodeStatus(r->body, &partial);
  // A 200 whose body cannot be decoded is taken as a device without firmware management, and the
  // error's kind lets callers recognise that.
  if (!s) {
    return {partial,
            errors::Fail(errors::Error::Of(ErrFirmwareManagementNotSupported,
                                           "unable to unmarshal: " + s.error().Message()))};
  }
  // The device can report a failure under status 200. The reply is returned as well, so
  // CommitInstall can log its message.
  if (s->Error) return {*s, errors::Failf("firmwaremanagement.cgi status: {}", s->Error->Message)};
  return {*s, errors::Ok()};
}

errors::Result<FirmwareManagementStatusData> Handler::FirmwareManagementStatus(
    const zemra::Device& device) const {
  auto [s, st] = firmwareManagementCommand(device, "status");
  if (!st) return errors::Wrap(st.error(), "failed to do firmware management command");
  // A reply may succeed without a data member, so this is checked before the dereference.
  if (!s.Data) return errors::Fail("FirmwareManagement returned no Data");
  return *s.Data;
}

errors::Status Handler::RollbackFirmware(const zemra::Device& device) const {
  return firmwareManagementCommand(device, "rollback").second;
}

namespace {
// False when the stop came first.
bool PauseUnlessStopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  // Nothing notifies the condition variable; the predicate stays false, so the wait ends by
  // timeout or by the stop. A plain sleep would hold up a stop for the whole pause.
  cv.wait_for(l, stop, d, [] { return false; });
  return !stop.stop_requested();
}
}  // namespace

// Without retry the first failure is returned as it is. With it, failures are logged and repeated
// after a pause, whatever their cause, and a stop during the pause ends the loop with its own
// error.
errors::Status Handler::CommitInstall(const zemra::Device& device, bool retry) const {
  int count = 0;
  while (count <= options_.maxCommitAttempts) {
    auto [s, st] = firmwareManagementCommand(device, "commit");
    if (st) {
      logging::Infof("[{}] Committed firmware", device);
      return errors::Ok();
    }
    if (!retry) return st;
    ++count;
    logging::Debugf(
        "[{}] firmwaremanagement.cgi returned error on commit (fwmng error: {}), attempt ({}/{}): "
        "{}",
        device, text::Quote(s.Error ? s.Error->Message : ""), count, options_.maxCommitAttempts,
        st.error().Message());
    if (!PauseUnlessStopped(options_.stop, options_.commitRetryDuration))
      return errors::Fail("stopped before the commit");
  }
  return errors::Failf("failed all {} attempts", count);
}

// An undecodable body is a failure too, so success needs a readable reply without an error member.
// One leading space is dropped from the message.
errors::Status parseManagementErr(const std::string& body) {
  auto s = DecodeStatus(body);
  if (!s) return tl::unexpected(s.error());
  if (!s->Error) return errors::Ok();
  std::string_view m = s->Error->Message;
  if (!m.empty() && m.front() == ' ') m.remove_prefix(1);
  return errors::Fail(std::string(m));
}

// A body without the marker counts as success. Otherwise the text runs from the first marker to
// the next one or to a carriage return, whichever is nearer: "Error: 3\r\n" gives "3". If neither
// follows, min yields npos and the rest of the body is kept.
errors::Status parseUpgradeErr(const std::string& body) {
  size_t p = body.find("Error:");
  if (p == std::string::npos) return errors::Ok();
  std::string_view piece = std::string_view(body).substr(p + 6);
  piece = piece.substr(0, std::min(piece.find("Error:"), piece.find('\r')));
  if (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
  return errors::Fail(std::string(piece));
}

InstallResult Handler::InstallFirmware(const zemra::Device& device, http::client::Reader& image,
                                       int64_t size, bool factoryDefault) const {
  logging::Debugf("sendFWToDevice[{}] size:{}", text::Quote(device.URL), size);
  auto [status, status_err] = firmwareManagementCommand(device, "status");
  // The reply has to be free of errors and name an API version. An empty object decodes without
  // error but leaves the version empty, so it selects the upgrade endpoint, as a failed status
  // call does.
  const bool fwm = status_err && !status.APIVersion.empty();
  InstallResult result{fwm, errors::Ok()};

  http::client::MultipartPipe upload;
  const std::string boundary = upload.Multipart().Boundary();
  // The pump fills the pipe while Send drains it, so the image is not held in memory whole. It
  // captures by reference, so image and device have to stay valid while it runs.
  upload.Start([&] {
    copyFromReaderToWriter(upload.Multipart(), image, upload.Writer(), device, fwm, factoryDefault);
  });

  http::client::Request req;
  req.method = "POST";
  req.url = device.URL + (fwm ? kManagementPath : kUpgradePath);
  logging::Debugf("SendFW[{}] Request:{}", device, req.url);
  if (auto u = http::client::ParseURL(req.url); !u) {
    logging::Warnf("SendFW[{}] NewRequest Error: {}", device, u.error().Message());
    result.status = tl::unexpected(u.error());
    return result;
  }
  req.body_reader = upload.Body();
  // The caller's size enters the declared length, so image has to yield exactly that many bytes.
  req.content_length =
      calculateContentLength(static_cast<int64_t>(boundary.size()), size, fwm, factoryDefault);
  logging::Debugf("Content-Length: {}", req.content_length);
  req.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.stop = options_.stop;
  auto r = httpClient->Send(std::move(req), options_.uploadTimeout, device);
  if (!r) {
    logging::Warnf("sendFWToDevice[{}] POST Error: {}", device, r.error().Message());
    result.status = tl::unexpected(r.error());
    return result;
  }
  // Status 200 means just that the upload was answered; the body decides, and its format depends
  // on the endpoint chosen above.
  if (r->status_code == 200) {
    result.status = fwm ? parseManagementErr(r->body) : parseUpgradeErr(r->body);
    return result;
  }
  logging::Debugf("sendFWToDevice[{}] statuscode: {} response body: {}", device.URL, r->status_code,
                  r->body);
  result.status = errors::Failf("send FW status code: {}", r->status_code);
  return result;
}

}  // namespace firmwaredeploy
