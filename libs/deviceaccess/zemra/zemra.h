// Reply modifiers of the device-access library: per device API path, a function that
// rewrites the device's reply (hiding the maker's service accounts and protected
// applications). A 401 reply is never rewritten; a rewritten reply gets its new body and
// Content-Length. A reply whose body does not decode is left as it came.
// Thread-safe: pure functions over values; the table is immutable.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "httpclient/header.h"

namespace deviceaccess::zemra {

struct Response {
  int status = 200;
  http::client::Header header;
  std::string body;
  int64_t content_length = -1;
};

// (device reply, request body) -> reply.
using Modifier = std::function<Response(Response, const std::string& request_body)>;

// "/tarn-cgi/pwdgrp.cgi", "/tarn-cgi/applications/list.cgi", "/tarn-cgi/packagemanager.cgi".
const std::map<std::string, Modifier>& Modifiers();

Response ModPwdgrpResponse(Response resp, const std::string& request_body);
Response ModifyDuloList(Response resp);
Response ModifyDuloPackageManager(Response resp);

// The users of one listing value ("\"a,b\"\r" -> a, b).
std::vector<std::string> userLineToArray(std::string value);

}  // namespace deviceaccess::zemra
