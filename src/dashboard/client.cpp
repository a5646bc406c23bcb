#include "dashboard/client.h"

#include <utility>

#include "base/text.h"

namespace velmora::dashboard {

namespace {

constexpr std::size_t kMaxBody = 65536;
constexpr auto kCallLimit = std::chrono::seconds(10);

constexpr std::string_view kNotDashboard =
    "that address answered, but not as the dashboard: is it the right one?";
constexpr std::string_view kNoToken = "the dashboard didn't send a token";

bool Decode(const json::Value& v, PairResponse* r) {
  return json::Fields()
      .Add("token", &r->Token)
      .Add("name", &r->Name)
      .Add("reportPath", &r->ReportPath)
      .Add("intervalSeconds", &r->IntervalSeconds)
      .Decode(v);
}

bool Decode(const json::Value& v, ReportResponse* r) {
  return json::Fields().Add("ok", &r->OK).Add("intervalSeconds", &r->IntervalSeconds).Decode(v);
}

struct ErrorBody {
  std::string Message;
  std::vector<std::string> Issues;
};

bool Decode(const json::Value& v, ErrorBody* r) {
  return json::Fields().Add("error", &r->Message).Add("issues", &r->Issues).Decode(v);
}

velmora::Error MakeStatusError(int status, std::string message, std::vector<std::string> issues) {
  Error e;
  e.Status = status;
  e.Message = std::move(message);
  e.Issues = std::move(issues);
  std::string text = e.text();
  return velmora::Error::WithDetail(std::move(text), std::move(e));
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string Error::text() const {
  std::string what = Message.empty() ? std::string(ReasonPhrase(Status)) : Message;
  if (!Issues.empty()) {
    what += " (";
    for (std::size_t i = 0; i < Issues.size(); ++i) {
      if (i > 0) what += "; ";
      what += Issues[i];
    }
    what += ")";
  }
  return "the dashboard answered " + std::to_string(Status) + ": " + what;
}

int Status(const velmora::Error& err) {
  const Error* e = err.as<Error>();
  return e ? e->Status : 0;
}

Client::Client(std::string base, std::string user_agent, std::unique_ptr<http::Client> transport)
    : base_(std::move(base)), user_agent_(std::move(user_agent)), http_(std::move(transport)) {}

std::unique_ptr<Client> Client::New(std::string_view address, std::string_view version) {
  http::Settings s;
  s.connect_timeout = kCallLimit;
  s.header_timeout = kCallLimit;
  s.total_timeout = kCallLimit;
  s.proxy = http::Proxy::kFromEnvironment;
  return New(address, version, http::NewPlatformClient(s));
}

std::unique_ptr<Client> Client::New(std::string_view address, std::string_view version,
                                    std::unique_ptr<http::Client> transport) {
  std::string base(address);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::unique_ptr<Client>(
      new Client(std::move(base), "velmora-agent/" + std::string(version), std::move(transport)));
}

velmora::Error Client::post(const Context& ctx, std::string_view path, std::string_view token,
                            std::string body,
                            const std::function<bool(const json::Value&)>& decode) const {
  if (body.size() > kMaxBody) {
    return velmora::Error("the report is " + std::to_string(body.size()) +
                          " bytes, more than the dashboard takes");
  }
  http::Request req;
  req.method = "POST";
  req.url = base_ + std::string(path);
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"User-Agent", user_agent_}};
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  req.body = std::move(body);
  req.max_body = kMaxBody;
  req.max_other_body = kMaxBody;

  auto answer = http_->Do(ctx, req);
  if (!answer) return answer.error();

  if (answer->status >= 300 && answer->status <= 399) {
    return velmora::Error("the dashboard sent the agent to " + answer->header("Location") +
                          ": pair it with that address instead");
  }
  if (answer->status == 200) {
    // Only the first 64 KiB were read: an answer cut inside its JSON doesn't parse.
    if (!decode(json::Value{answer->body})) return velmora::Error(std::string(kNotDashboard));
    return {};
  }
  ErrorBody eb;
  if (!Decode(json::Value{answer->body}, &eb)) eb = ErrorBody{};
  return MakeStatusError(answer->status, std::move(eb.Message), std::move(eb.Issues));
}

Result<PairResponse> Client::Pair(const Context& ctx, std::string_view code,
                                  std::string_view hostname, std::string_view version) const {
  json::Writer w;
  w.BeginObject()
      .Key("agentVersion")
      .String(version)
      .Key("code")
      .String(code)
      .Key("hostname")
      .String(hostname)
      .EndObject();
  PairResponse r;
  velmora::Error err = post(ctx, "/api/agents/pair", "", w.take(),
                            [&r](const json::Value& v) { return Decode(v, &r); });
  if (err) return Fail(err);
  if (r.Token.empty()) return Fail(std::string(kNoToken));
  return r;
}

velmora::Error Client::Report(const Context& ctx, std::string_view token, const report::Report& r,
                              ReportResponse* out) const {
  *out = ReportResponse{};
  return post(ctx, "/api/agents/report", token, report::ToJSON(r),
              [out](const json::Value& v) { return Decode(v, out); });
}

}  // namespace velmora::dashboard
