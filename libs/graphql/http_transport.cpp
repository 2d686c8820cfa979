/*
 * Turns a plain HTTP request into a GraphQL Request, runs it through the service and wraps the
 * result as a JSON response. Serve branches on the method: GET builds the Request from query
 * parameters, while POST reads JSON either from the body itself or from the "operations" part that
 * ParseMultipart extracts. Both paths end in ServeText and Answer, which picks the status from the
 * outcome. Requests that cannot be decoded return early with an errors body and never reach the
 * service. The service is held by reference, so it must outlive the transport.
 */
#include "graphql/http_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "graphql/ascii.h"

namespace graphql {
namespace {

// Drops the parameters and compares in lower case, so "Application/JSON ; charset=utf-8" becomes
// "application/json". Without a semicolon, find gives npos and the whole header is kept.
std::string MediaType(std::string_view contentType) {
  std::string t = AsciiLower(contentType.substr(0, contentType.find(';')));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  return t;
}

HttpResponse JsonResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}
HttpResponse JsonResponse(int status, const Json& body) {
  // Compact output with non-ASCII text left unescaped. The replace handler substitutes U+FFFD for
  // invalid UTF-8, where the default handler would throw; messages can echo text from the request,
  // so such bytes can turn up here.
  return JsonResponse(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A request the transport refuses before it reaches the service.
HttpResponse ErrorResponse(int status, const std::string& message) {
  // The body has the shape of a GraphQL error result, for example {"errors":[{"message":"method
  // not allowed"}]}.
  return JsonResponse(status, Json{{"errors", Json::array({Json{{"message", message}}})}});
}
HttpResponse BadRequest(const std::string& message) { return ErrorResponse(400, message); }
std::string Undecodable(std::string what, const std::string& why) {
  return why.empty() ? what : what + ": " + why;
}

}  // namespace

tl::expected<std::vector<std::pair<std::string, std::string>>, std::string> ParseMultipart(
    std::string_view contentType, std::string_view body) {
  std::string boundary;
  // Walks the parameters after the media type. If boundary is given twice, the last one wins.
  for (size_t pos = contentType.find(';'); pos != std::string_view::npos;) {
    size_t next = contentType.find(';', pos + 1);
    std::string_view param =
        contentType.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
    while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
    if (AsciiLower(param.substr(0, 9)) == "boundary=") {
      boundary = std::string(param.substr(9));
      // A quoted boundary is used without its quotes; the size check keeps a lone quote from
      // counting as both ends.
      if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    }
    pos = next;
  }
  if (boundary.empty()) return tl::unexpected(std::string("no multipart boundary"));
  const std::string delim = "--" + boundary;
  std::vector<std::pair<std::string, std::string>> parts;
  // Text ahead of the first delimiter is skipped.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos)
    return tl::unexpected(std::string("multipart body without parts"));
  // At the top of each round pos is at the start of a delimiter. What follows it decides: "--"
  // ends the body, a line break opens another part.
  while (true) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n")
      return tl::unexpected(std::string("malformed multipart delimiter"));
    pos += 2;
    size_t headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos)
      return tl::unexpected(std::string("malformed multipart headers"));
    std::string_view headers = body.substr(pos, headersEnd - pos);
    size_t contentStart = headersEnd + 4;
    // The line break before a delimiter belongs to the delimiter, so it is not part of the
    // content.
    size_t end = body.find("\r\n" + delim, contentStart);
    if (end == std::string_view::npos)
      return tl::unexpected(std::string("unterminated multipart part"));
    std::string name;
    // Names are searched in the lowercased copy but cut from the original to keep their case. This
    // needs both strings to have the same offsets.
    std::string lh = AsciiLower(headers);
    size_t cd = lh.find("content-disposition:");
    if (cd != std::string::npos) {
      size_t n = lh.find("name=\"", cd);
      // "filename=" also contains name=; skip it.
      while (n != std::string::npos && n > 0 && std::isalpha(static_cast<unsigned char>(lh[n - 1])))
        n = lh.find("name=\"", n + 1);
      if (n != std::string::npos) {
        size_t q = headers.find('"', n + 6);
        if (q != std::string_view::npos) name = std::string(headers.substr(n + 6, q - n - 6));
      }
    }
    // A part without a usable name is kept under an empty one.
    parts.emplace_back(std::move(name), std::string(body.substr(contentStart, end - contentStart)));
    // Steps over the line break only, leaving pos on the next delimiter as the loop expects.
    pos = end + 2;
  }
  return parts;
}

HttpResponse HttpTransport::Answer(const Service::TextAnswer& a) const {
  switch (a.outcome) {
    case Service::Outcome::kExecuted:
      return JsonResponse(200, a.body);
    case Service::Outcome::kRequestError:
      return JsonResponse(422, a.body);
    case Service::Outcome::kNotAllowed:
      return JsonResponse(406, a.body);
  }
  // Reached only if outcome holds none of the listed values.
  return JsonResponse(200, a.body);
}

HttpResponse HttpTransport::Serve(const HttpRequest& req, const std::any& context) const {
  const std::string& method = req.method;
  if (method == "OPTIONS") {
    HttpResponse r;
    r.status = 200;
    r.headers.emplace_back("Allow", "OPTIONS, GET, POST");
    return r;
  }
  if (method == "GET") {
    Request r;
    for (const auto& [k, v] : req.query) {
      if (k == "query")
        r.query = v;
      else if (k == "operationName")
        r.operationName = v;
      else if (k == "variables" || k == "extensions") {
        // An empty parameter counts as not given, since empty text would fail to parse as JSON.
        if (v.empty()) continue;
        auto j = ParsePeerJson(v, service_.Options().maxJsonDepth);
        if (!j)
          return BadRequest(Undecodable(fmt::format("{} could not be decoded", k), j.error()));
        // JSON null is accepted like an object; arrays, strings and numbers are refused.
        if (!(j->is_object() || j->is_null()))
          return BadRequest(fmt::format("{} could not be decoded", k));
        (k == "variables" ? r.variables : r.extensions) = std::move(*j);
      }
    }
    return Answer(service_.ServeText(r, context, true));
  }
  if (method == "POST") {
    std::string media = MediaType(req.contentType);
    std::string_view json;
    // Declared outside the branches because json is only a view: the parts are gone when their
    // branch ends, and this string keeps the text alive for parsing.
    std::string operations;
    // A POST without a content type is read as JSON.
    if (media == "application/json" || media.empty()) {
      json = req.body;
    } else if (media == "multipart/form-data") {
      auto parts = ParseMultipart(req.contentType, req.body);
      if (!parts) return BadRequest("multipart body could not be decoded: " + parts.error());
      auto it = std::find_if(parts->begin(), parts->end(),
                             [](const auto& p) { return p.first == "operations"; });
      if (it == parts->end()) return BadRequest("first part must be operations");
      operations = std::move(it->second);
      json = operations;
    } else {
      return ErrorResponse(415, "unsupported content type " + media);
    }
    auto body = ParsePeerJson(json, service_.Options().maxJsonDepth);
    if (!body)
      return BadRequest(Undecodable("json request body could not be decoded", body.error()));
    auto r = Request::FromJson(*body);
    if (!r) return BadRequest("json request body could not be decoded: " + r.error());
    return Answer(service_.ServeText(*r, context));
  }
  HttpResponse r = ErrorResponse(405, "method not allowed");
  // A 405 response has to name the allowed methods, so this list must match the branches above and
  // the OPTIONS answer.
  r.headers.emplace_back("Allow", "OPTIONS, GET, POST");
  return r;
}

}  // namespace graphql
