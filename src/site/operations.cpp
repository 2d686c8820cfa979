// The operations other components call: announcement information, scan ranges, the
// Basic-authentication switch, reset and restart, and request signing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/utils.h"
#include "site/site.h"

namespace site {

// All fields come from one copy of the site record, so they belong together; unset ones become an
// empty string, 0 or false.
scdiscovery::AnnounceInfo Handler::GetAnnounceInfo() {
  const types::Site s = GetSite();
  scdiscovery::AnnounceInfo a;
  a.ID = siteID;
  a.Name = s.Name.value_or("");
  a.Version = s.SiteVersion.value_or("");
  a.APIPort = static_cast<int>(s.APIPort.value_or(0));
  a.OrgID = s.OrganizationID.value_or("");
  a.OrgName = s.OrganizationName.value_or("");
  a.CloudConnected = s.HasInternetConnection.value_or(false);
  a.GQLVersion = s.GQLVersion.value_or("");
  return a;
}

// Extends the stored ranges and returns the new range's ID and count, or an error with an empty ID
// and 0.
types::Site::AddIPRangeResult Handler::AddIPRange(const std::string& name,
                                                  const std::vector<std::string>& ranges) {
  std::string quoted;
  for (const auto& r : ranges) {
    if (!quoted.empty()) quoted += ' ';
    quoted += text::Quote(r);
  }
  logging::Infof("AddScanIPs: [{}]", quoted);
  // Refused before a transaction is opened, so an empty list never takes the write lock.
  if (ranges.empty()) return {"", 0, errors::Error("no entries in list")};

  // Read and store in one write transaction: a range added meanwhile by another caller is
  // part of what this one extends.
  auto tx = eventSource->Begin(true);
  if (!tx) return {"", 0, tx.error()};
  types::Site s = GetSiteTx(*tx);
  auto added = s.AddIPRange(name, ranges);
  if (added.Err) return added;  // the transaction rolls back as it goes
  types::Site partial;
  // Only the ranges are set in the record handed on, not the other fields just read.
  partial.IPRanges = s.IPRanges;
  errors::Status st = UpdateSiteTx(*tx, std::move(partial));
  if (st) st = tx->Commit();
  // Runs after a successful Commit as well, where it must report success, or the call would panic;
  // after a failed update it discards the changes.
  if (auto r = tx->Rollback(); !r) logging::Panicf("{}", r.error());
  if (!st) return {"", 0, st.error()};
  return {added.ID, added.Count, std::nullopt};
}

// Reads, changes and stores in one write transaction, as AddIPRange does. The caller gets no
// result.
void Handler::DeleteIPRange(const std::string& id) {
  auto tx = eventSource->Begin(true);
  // A failed Begin is carried in st, so the one warning at the end covers it too.
  errors::Status st = tx ? errors::Ok() : errors::Fail(tx.error());
  if (st) {
    types::Site s = GetSiteTx(*tx);
    s.DeleteIPRange(id);
    types::Site partial;
    partial.IPRanges = s.IPRanges;
    st = UpdateSiteTx(*tx, std::move(partial));
    if (st) st = tx->Commit();
    if (auto r = tx->Rollback(); !r) logging::Panicf("{}", r.error());
  }
  if (!st) logging::Warnf("could not remove ip range from site, {}", st.error());
}

errors::Status Handler::SetBasicAuthAllowed(bool allowed) {
  types::Site s;
  s.AllowBasicAuth = allowed;
  // Stored first: if that fails, the running handler keeps its old setting and still agrees with
  // the record.
  if (auto st = UpdateSite(std::move(s)); !st) return st;
  if (zemraHandler) zemraHandler->AllowBasicAuth(allowed);
  return {};
}

errors::Status Handler::ResetDiduZazidozode() {
  logging::Infof("ResetDiduZazidozode...");
  const std::string marker = (std::filesystem::path(options_.working_dir) / kResetMarker).string();
  struct stat st {};
  // errno is read only when stat failed. Any failure but ENOENT counts as an existing marker: a
  // directory that may not be searched (EACCES) also refuses the reset.
  if (::stat(marker.c_str(), &st) == 0 || errno != ENOENT) {
    return errors::Fail("resetSC already exists");
  }
  std::cout << "Trigger next instance to create new database" << std::endl;
  // O_EXCL: of two resets at the same moment only one goes on to the restart.
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return errors::Fail("resetSC already exists");
    return errors::Fail("could not create resetSC file");
  }
  if (::close(fd) != 0) return errors::Fail("could not create resetSC file");
  // The restart runs as a task, so this call can return its result before the process ends.
  AddTask([this](std::stop_token stop) {
    logging::Infof("Restarting the service");
    // A stop during the delay skips the restart; the marker file stays in place.
    if (utils::Sleep(stop, options_.restart_delay)) options_.restart();
  });
  return {};
}

errors::Status Handler::RestartDiduZazidozode() {
  // Called directly, without the delay that a reset has; the return is reached only if the restart
  // function comes back.
  options_.restart();
  return {};
}

errors::Result<std::shared_ptr<digitalsignature::Handler>> Handler::Signer() const {
  // Callers get an error rather than a null pointer; on success they share ownership of the
  // handler.
  if (!digitalSignatureHandler) return errors::Fail("digital signature handler not set");
  return digitalSignatureHandler;
}

// Signs a GET request for the plugin verifier's URL that is built only for this purpose and not
// sent here. The caller's header is copied and stays unchanged; the returned one is the copy as
// signing left it.
errors::Result<http::client::Header> Handler::SignPluginRequest(
    const http::client::Header& header) const {
  if (!digitalSignatureHandler) {
    return errors::Fail("failed to sign header, handler failed to initialize");
  }
  http::client::Request req;
  req.method = "GET";
  req.url = pluginVerifierLambdaURL;
  req.header = header;
  if (auto s = digitalSignatureHandler->CreateRequestSignature(req); !s)
    return errors::Fail(s.error());
  return req.header;
}

}  // namespace site
