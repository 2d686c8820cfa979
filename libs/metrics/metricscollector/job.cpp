/*
 * Fetches one device's data over HTTP and relays it as a text document. Process calls Collect,
 * which builds the URL, requires a 200 and a valid Content-Length within the limit, and returns
 * the body with its declared length. Process then compares the two sizes, has Document wrap the
 * body with context and statistics, and hands the result to the relayer. The first failing step
 * ends the job with an error.
 */
#include "metrics/metricscollector/job.h"

#include <fmt/format.h>

#include <charconv>

namespace metrics::duloaccessor {

namespace {

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, which isalnum and the table index both need for values above 127.
  // "a b/c" becomes "a+b%2Fc".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string DataQuery(const std::string& track, const std::string& app,
                      const std::string& version) {
  // Without a track the app and version are left out too. Track "stage" with app "my app" and no
  // version gives "?track=stage&env_SC_APPNAME=my+app".
  if (track.empty()) return "";
  std::string q = "?track=" + QueryEscape(track);
  if (!app.empty()) q += "&env_SC_APPNAME=" + QueryEscape(app);
  if (!version.empty()) q += "&env_SC_VERSION=" + QueryEscape(version);
  return q;
}

errors::Result<Collected> UnitCollector::Collect(std::stop_token stop,
                                                 const workunit::WorkUnit& unit,
                                                 std::chrono::milliseconds timeout) const {
  auto url =
      fmt::format("{}://{}/local/{}/getdata.cgi{}", unit.GetRequestScheme(), unit.GetAddress(),
                  dulo_, DataQuery(unit.FormatTrackForDULO(), app_, version_));
  auto resp = performer_.Perform(stop, "GET", unit, "", url, std::nullopt, timeout);
  if (!resp) return errors::Fail(resp.error());
  if (resp->status_code != 200) {
    return errors::Failf("Unexpected HTTP status from device: {}", resp->status);
  }
  auto cl = resp->header.Get("Content-Length");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  // The whole value must be a number: for "12a" parsing stops at the a, short of the end, and the
  // call fails, as it does for an empty or overflowing value.
  if (cl.empty() || ec != std::errc() || p != cl.data() + cl.size()) {
    return errors::Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", cl);
  }
  if (n < 0 || static_cast<uint64_t>(n) > max_document_) {
    return errors::Failf("document of {} bytes exceeds the chunk maximum of {} bytes", n,
                         max_document_);
  }
  // n is the declared length, not the body's; Process compares the two to catch a cut-off answer.
  return Collected{std::move(resp->body), n};
}

}  // namespace metrics::duloaccessor

namespace metrics::metricscollector {

namespace {
// Writes no line break, so each caller adds its own.
void Line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += "=\"";
  out += value;
  out += '"';
}
}  // namespace

std::string Processor::Document(const workunit::WorkUnit& unit, std::string_view body,
                                std::chrono::milliseconds elapsed) const {
  std::string d;
  d.reserve(body.size() + 512);
  d += timestamp_;
  d += '\n';
  d += body;
  d += "\n----- Context -----\n";
  Line(d, "SiteID", unit.GetSiteID());
  // The comma operator puts the break and the line under the one if, so an absent value leaves no
  // blank line.
  if (!integration_.empty()) d += '\n', Line(d, "Env", integration_);
  if (!unit.GetOrganizationId().empty())
    d += '\n', Line(d, "organization_id", unit.GetOrganizationId());
  if (!unit.GetEndpoint().empty()) d += '\n', Line(d, "endpoint", unit.GetEndpoint());
  if (!unit.GetClientIds().empty()) {
    std::string ids;
    for (const auto& c : unit.GetClientIds()) ids += (ids.empty() ? "" : ",") + c;
    d += '\n';
    Line(d, "client_ids", ids);
  }
  d += "\n----- QEL stats -----\n";
  Line(d, "DataFromDeviceSize", std::to_string(body.size()));
  d += '\n';
  Line(d, "CollectDuration", std::to_string(elapsed.count()));
  d += '\n';
  if (!tool_.empty()) {
    Line(d, "qel_collection_triggered_by", tool_);
    d += '\n';
  }
  return d;
}

errors::Status Processor::Process(std::stop_token stop, const workunit::WorkUnit& unit,
                                  std::chrono::milliseconds timeout) const {
  // The device client returns with the whole answer, so the duration covers the body too.
  auto start = std::chrono::steady_clock::now();
  auto got = collector_.Collect(stop, unit, timeout);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (!got) {
    return errors::Wrapf(got.error(), "failed to collect metrics for device {}, agent ID {}",
                         unit.GetSerialNumber(), unit.GetAgentID());
  }
  // Tested before the lengths are compared, since an empty body with a declared length of 0 would
  // match.
  if (got->body.empty()) {
    return errors::Failf("got zero size data from {}, body len = {}", unit.GetAddress(), 0);
  }
  if (static_cast<int64_t>(got->body.size()) != got->content_length) {
    return errors::Failf("Incomplete data returned Contentlength: {}, datalength: {}",
                         got->content_length, got->body.size());
  }
  auto doc = Document(unit, got->body, elapsed);
  // Document has copied the body, so the collected one is emptied before the send; no later step
  // reads it.
  got->body = {};
  // The limit is tested again because the added text counts too: a body of exactly max_document_
  // bytes can pass Collect and still fails here.
  if (doc.size() > max_document_) {
    return errors::Failf(
        "failed to send result for processing from {}: document of {} bytes exceeds the chunk "
        "maximum of {} bytes",
        unit.GetAddress(), doc.size(), max_document_);
  }
  if (auto st = relayer_.SendForProcessing(stop, doc); !st) {
    return errors::Wrapf(st.error(), "failed to send result for processing from {}",
                         unit.GetAddress());
  }
  // Counted once its document is handed over: a 200 whose body fails the checks sent nothing.
  collector_.CountSuccess();
  return errors::Ok();
}

}  // namespace metrics::metricscollector
