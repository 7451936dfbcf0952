#include "common/http_client.hpp"

#include <httplib.h>

namespace tallyglow::common {

Json request_json(const std::string& url, const std::optional<Json>& payload,
                  const std::string& method, double timeout_seconds) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) throw HttpError("unsupported URL: " + url);
  const auto path_start = url.find('/', scheme.size());
  const std::string authority = url.substr(scheme.size(), path_start - scheme.size());
  const std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
  // Host and port are split here rather than by the library's URL parser, which builds a regular
  // expression on first use: a cost every hook call would pay.
  const auto colon = authority.rfind(':');
  const bool has_port =
      colon != std::string::npos && authority.find(']', colon) == std::string::npos;
  std::string host = has_port ? authority.substr(0, colon) : authority;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = 80;
  if (has_port) {
    try {
      port = std::stoi(authority.substr(colon + 1));
    } catch (const std::exception&) {
      throw HttpError("bad port in URL: " + url);
    }
  }
  if (host.empty()) throw HttpError("no host in URL: " + url);

  httplib::Client client(host, port);
  const auto seconds = static_cast<time_t>(timeout_seconds);
  const auto micros = static_cast<time_t>((timeout_seconds - static_cast<double>(seconds)) * 1e6);
  client.set_connection_timeout(seconds, micros);
  client.set_read_timeout(seconds, micros);
  client.set_write_timeout(seconds, micros);

  if (method != "GET" && method != "POST") throw HttpError("unsupported method: " + method);
  const std::string body = payload ? to_line_json(*payload) : std::string();
  httplib::Result result = method == "GET" ? client.Get(path)
                           : payload       ? client.Post(path, body, "application/json")
                                           : client.Post(path);
  if (!result)
    throw HttpError(method + " " + url + " failed: " + httplib::to_string(result.error()));
  if (result->status >= 400) {
    throw HttpError("HTTP Error " + std::to_string(result->status) + ": " + result->body,
                    result->status);
  }
  auto parsed = parse_json(result->body);
  if (!parsed) throw HttpError("reply from " + url + " is not JSON");
  return *parsed;
}

}  // namespace tallyglow::common
