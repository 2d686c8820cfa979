// The HTTP side of the GraphQL endpoint, independent of any server library: GET (query
// parameters), POST with a JSON body, POST multipart/form-data (the "operations" part), and
// OPTIONS. Answers 200 for executed operations (with or without field errors), 422 for
// request errors (syntax, validation, variables), 400 for unreadable requests (JSON nested
// deeper than ServiceOptions::maxJsonDepth included), 405 for other methods and 406 for a
// GET of anything but a query.
//
// Thread-safety: Serve may be called concurrently; the transport holds no mutable state.
#pragma once

#include <any>
#include <string>
#include <utility>
#include <vector>

#include "graphql/service.h"

namespace graphql {

struct HttpRequest {
  std::string method;
  std::string contentType;                                 // the Content-Type header
  std::vector<std::pair<std::string, std::string>> query;  // decoded query parameters
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpTransport {
 public:
  explicit HttpTransport(const Service& service) : service_(service) {}
  HttpResponse Serve(const HttpRequest& request, const std::any& context) const;

 private:
  HttpResponse Answer(const Service::TextAnswer& a) const;
  const Service& service_;
};

// The parts of a multipart/form-data body: name -> content (files included as content).
tl::expected<std::vector<std::pair<std::string, std::string>>, std::string> ParseMultipart(
    std::string_view contentType, std::string_view body);

}  // namespace graphql
