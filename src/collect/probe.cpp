#include "collect/probe.h"

#include <chrono>
#include <cstddef>
#include <utility>

#include "base/text.h"
#include "base/thread.h"

namespace velmora::collect {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxDrained = 64 * 1024;
constexpr std::size_t kShortBytes = 120;

bool IsHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() &&
         text::EqualFoldAscii(url.substr(0, kScheme.size()), kScheme);
}

// Sends http:// to the own plain client (refused loopback connects are reported at
// once) and https:// to the platform client, made on first use since local
// applications rarely need it.
class AppClient final : public http::Client {
 public:
  explicit AppClient(const http::Settings& settings)
      : settings_(settings), plain_(http::NewPlainClient(settings)) {}

  Result<http::Response> Do(const Context& ctx, const http::Request& req) override {
    if (!IsHTTPS(req.url)) return plain_->Do(ctx, req);
    CallOnce(tls_once_, [this] { tls_ = http::NewPlatformClient(settings_); });
    return tls_->Do(ctx, req);
  }

 private:
  const http::Settings settings_;
  const std::unique_ptr<http::Client> plain_;
  OnceFlag tls_once_;
  std::unique_ptr<http::Client> tls_;
};

// True when a network error of that kind is anywhere in the chain.
bool HasNetKind(const Error& err, net::NetError::Kind kind) {
  for (Error e = err; e; e = e.Cause()) {
    const auto* net = e.As<net::NetError>();
    if (net == nullptr) return false;
    if (net->kind == kind) return true;
    // Go on below the link that carries this one.
    while (e.Cause().As<net::NetError>() == net) e = e.Cause();
  }
  return false;
}

// The error in the chain that carries the HTTP client's request error.
Error RequestErrorLink(const Error& err) {
  const auto* req = err.As<http::RequestError>();
  if (req == nullptr) return {};
  Error e = err;
  while (e.Cause().As<http::RequestError>() == req) e = e.Cause();
  return e;
}

}  // namespace

std::shared_ptr<http::Client> NewAppClient(const AppLimits& limits) {
  http::Settings s;
  s.connect_timeout = limits.answer;
  s.header_timeout = limits.answer;
  s.total_timeout = limits.answer;
  s.proxy = http::Proxy::kNone;
  s.max_idle_per_host = 2;
  s.idle_timeout = 30s;
  return std::make_shared<AppClient>(s);
}

std::string StatusError::Text() const { return "HTTP " + std::to_string(code); }

const Error& UnexpectedAnswer() {
  static constinit Lazy<const Error> kUnexpected;
  return kUnexpected.Get([] { return Error("unexpected answer"); });
}

Error GetJson(const Context& ctx, http::Client& client, std::string_view base,
              std::string_view path, FunctionRef<bool(const json::Value&)> decode,
              std::size_t max_answer) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  http::Request req;
  req.method = "GET";
  req.url.reserve(base.size() + path.size());
  req.url.append(base).append(path);
  req.headers.push_back({"Accept", "application/json"});
  req.max_body = max_answer + 1;
  req.max_other_body = kMaxDrained;

  auto resp = client.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    StatusError status(resp->status);
    std::string words = status.Text();
    return Error::WithDetail(std::move(words), std::move(status));
  }
  if (resp->cut || resp->body.size() > max_answer) return Error("answer too large");
  // A decode that the context cut short is not an unexpected answer.
  if (!decode(json::Value{resp->body})) return ctx.Done() ? ctx.Err() : UnexpectedAnswer();
  return {};
}

Error GetDecoded(const Context& ctx, http::Client& client, std::string_view base,
                 std::string_view path, Decoder decode) {
  return GetJson(ctx, client, base, path,
                 [&](const json::Value& v) { return !decode(v.text, ctx); });
}

std::string Describe(const Error& err) {
  if (!err) return "";
  if (const auto* status = err.As<StatusError>()) return status->Text();
  if (err.Is(UnexpectedAnswer())) return "unexpected answer: is this the right port?";
  if (err.Is(Context::DeadlineExceeded()) || HasNetKind(err, net::NetError::kTimeout)) {
    return "no answer in " + std::to_string(kAppLimit.count()) + " s";
  }
  if (HasNetKind(err, net::NetError::kRefused)) return "connection refused";
  if (Error link = RequestErrorLink(err)) {
    // A request error without a cause has only its own words to offer.
    Error cause = link.Cause();
    return Shorten(cause ? cause.Text() : link.Text());
  }
  return Shorten(err.Text());
}

std::string Shorten(std::string_view s) { return std::string(s.substr(0, kShortBytes)); }

}  // namespace velmora::collect
