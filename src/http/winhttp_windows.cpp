// The platform client of the Windows build: WinHTTP in asynchronous mode. The
// calling thread issues each step and waits for its completion callback, its
// context's end or a deadline, whichever comes first; on the last two it closes
// the request handle and returns at once. Everything WinHTTP may still touch
// after that (the body to send, the read buffer) lives in a Call that the request
// handle keeps alive until WinHTTP says the handle is closing.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "http/http.h"
#include "http/internal.h"

namespace velmora::http {
namespace {

using detail::ContextFailure;
using detail::NetFailure;
using Clock = std::chrono::steady_clock;

struct InternetCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

constexpr std::size_t kReadChunk = 64 * 1024;

const char* WinHttpErrorName(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_OUT_OF_HANDLES:
      return "out of handles";
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR:
      return "internal error";
    case ERROR_WINHTTP_INVALID_URL:
      return "invalid address";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unrecognised scheme";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "can't resolve the name";
    case ERROR_WINHTTP_SHUTDOWN:
      return "shut down";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "can't connect";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not valid yet";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate is for another name";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the server wants a client certificate";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "the server's certificate could not be checked for revocation";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "the server's certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the server's certificate is revoked";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "the server's certificate is not for a server";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS channel error";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failure";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid answer from the server";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "the answer's headers are too large";
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
      return "the answer has too many headers";
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      return "proxy detection failed";
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
      return "bad proxy script";
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return "can't download the proxy script";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "out of memory";
    case ERROR_INVALID_PARAMETER:
      return "invalid parameter";
    default:
      return nullptr;
  }
}

// What a TLS failure was about, from WINHTTP_CALLBACK_STATUS_SECURE_FAILURE.
std::string SecureDetail(DWORD flags) {
  struct Flag {
    DWORD bit;
    const char* words;
  };
  static constexpr Flag kFlags[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate not trusted"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate for another name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not valid yet"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation check failed"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not for a server"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "TLS channel error"},
  };
  std::string out;
  for (const Flag& f : kFlags) {
    if ((flags & f.bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += f.words;
  }
  return out;
}

Error WinHttpFailure(DWORD code, DWORD secure_flags = 0) {
  std::string number = "WinHTTP error " + std::to_string(code);
  if (code == ERROR_WINHTTP_CANNOT_CONNECT) {
    // WinHTTP names no cause; on loopback, and mostly elsewhere, nothing listens.
    return NetFailure(net::NetError::kRefused,
                      "connection refused (" + number + ": can't connect)");
  }
  const char* name = WinHttpErrorName(code);
  std::string text = name != nullptr ? number + ": " + name : number;
  if (secure_flags != 0) text += " (" + SecureDetail(secure_flags) + ")";
  net::NetError::Kind kind = code == ERROR_WINHTTP_TIMEOUT               ? net::NetError::kTimeout
                             : code == ERROR_WINHTTP_OPERATION_CANCELLED ? net::NetError::kCancelled
                                                                         : net::NetError::kOther;
  return NetFailure(kind, std::move(text));
}

DWORD ClampMs(std::chrono::milliseconds d) {
  auto n = d.count();
  if (n < 1) return 1;
  return n > 0x7fffffff ? 0x7fffffffu : static_cast<DWORD>(n);
}

std::wstring EnvW(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

std::string FirstEnv(std::initializer_list<const wchar_t*> names) {
  for (const wchar_t* n : names) {
    std::wstring v = EnvW(n);
    if (!v.empty()) return text::FromWide(v);
  }
  return {};
}

// "http://proxy:3128/" → "proxy:3128": WinHTTP takes a server, not a URL.
std::string ProxyServer(std::string_view v) {
  v = text::TrimSpace(v);
  if (std::size_t scheme = v.find("://"); scheme != std::string_view::npos)
    v.remove_prefix(scheme + 3);
  v = v.substr(0, v.find('/'));
  if (std::size_t at = v.rfind('@'); at != std::string_view::npos)
    v.remove_prefix(at + 1);  // no proxy log-on
  return std::string(v);
}

// no_proxy as curl reads it: names separated by commas, each matching itself and
// its subdomains, a leading dot ignored, "*" matching every host.
bool Bypassed(std::string_view no_proxy, std::string_view host) {
  std::string h = text::AsciiLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string_view entry = text::TrimSpace(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    std::string e = text::AsciiLower(entry);
    if (h == e) return true;
    if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

bool Loopback(std::string_view host) {
  std::string h = text::AsciiLower(host);
  return h == "localhost" || h.starts_with("127.") || h == "::1" || h == "[::1]";
}

// One call's state shared with WinHTTP's callback threads.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool cancel = false;
  bool completed = false;  // the step under way completed
  DWORD error = 0;         // its WinHTTP error, 0 when it succeeded
  DWORD bytes = 0;         // what a read gave, or how much a query found waiting
  DWORD secure_flags = 0;
  bool connected = false;  // the connection (with TLS) is up and the request is going out
  std::optional<Clock::time_point> sent_at;

  // Owned here, not by Do, because WinHTTP may read and write them after Do has
  // returned on a cancel.
  std::wstring headers;
  std::string body;
  std::vector<char> buffer;
};

// The context value of a request handle: a Call that lives until WinHTTP's last
// callback of that handle.
using CallRef = std::shared_ptr<Call>;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;  // session and connect handles carry none
  auto* ref = reinterpret_cast<CallRef*>(context);
  CallRef call = *ref;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete ref;
    return;
  }
  {
    std::lock_guard lock(call->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        call->connected = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        call->connected = true;
        call->sent_at = Clock::now();
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        call->connected = true;
        if (!call->sent_at) call->sent_at = Clock::now();
        call->completed = true;
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        call->completed = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        call->bytes = length;
        call->completed = true;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        call->bytes = info != nullptr && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
        call->completed = true;
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info != nullptr && length >= sizeof(DWORD))
          call->secure_flags = *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        call->error = r != nullptr ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        call->completed = true;
        break;
      }
      default:
        return;
    }
  }
  call->cv.notify_all();
}

struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

[[nodiscard]] Result<Target> Crack(const std::string& url) {
  std::wstring wide = text::ToWide(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &uc)) {
    return Fail(NetFailure(net::NetError::kOther, "the address is not usable"));
  }
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) {
    return Fail(
        NetFailure(net::NetError::kOther, "only http:// and https:// addresses are supported"));
  }
  Target t;
  t.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  t.port = uc.nPort;
  t.path.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  if (uc.lpszExtraInfo != nullptr) t.path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  if (t.host.empty()) return Fail(NetFailure(net::NetError::kOther, "the address has no host"));
  return t;
}

class WinHttpClient final : public Client {
 public:
  explicit WinHttpClient(const Settings& s) : settings_(s) {
    if (s.proxy == Proxy::kFromEnvironment) {
      http_proxy_ = ProxyServer(FirstEnv({L"http_proxy", L"HTTP_PROXY"}));
      https_proxy_ = ProxyServer(FirstEnv({L"https_proxy", L"HTTPS_PROXY"}));
      no_proxy_ = FirstEnv({L"no_proxy", L"NO_PROXY"});
      from_env_ = !http_proxy_.empty() || !https_proxy_.empty();
    }
  }

  ~WinHttpClient() override {
    // Connect handles go before their sessions.
    std::lock_guard lock(mu_);
    connects_.clear();
    sessions_.clear();
  }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    auto fail = [&](Error cause) { return Fail(detail::RequestFailure(req, std::move(cause))); };
    if (Error e = ctx.Err()) return fail(ContextFailure(e));
    if (Error e = wire::CheckHeaders(req.headers)) return fail(std::move(e));
    Result<Target> target = Crack(req.url);
    if (!target) return fail(target.error());
    const auto start = Clock::now();
    Result<HINTERNET> connect = ConnectFor(*target);
    if (!connect) return fail(connect.error());

    auto call = std::make_shared<Call>();
    call->body = req.body;
    for (const Header& h : req.headers) {
      if (!wire::FramingHeader(h.name))
        call->headers += text::ToWide(h.name + ": " + h.value + "\r\n");
    }

    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (target->secure) flags |= WINHTTP_FLAG_SECURE;
    std::wstring method = text::ToWide(req.method);
    // No accept types: WinHTTP then sends no Accept header of its own.
    Internet request(WinHttpOpenRequest(*connect, method.c_str(), target->path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return fail(WinHttpFailure(GetLastError()));
    auto* ref = new CallRef(call);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      DWORD err = GetLastError();
      delete ref;
      return fail(WinHttpFailure(err));
    }
    // From here on the request handle owns ref and frees it when it closes.

    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD off =
        WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    int connect_ms = static_cast<int>(ClampMs(settings_.connect_timeout));
    WinHttpSetTimeouts(request.get(), connect_ms, connect_ms,
                       static_cast<int>(ClampMs(settings_.total_timeout)),
                       static_cast<int>(ClampMs(settings_.header_timeout)));

    Limits lim;
    lim.ctx = ctx.Deadline();
    lim.total = start + settings_.total_timeout;
    lim.connect = start + settings_.connect_timeout;
    lim.header = settings_.header_timeout;

    auto sub = ctx.OnCancel([call] {
      {
        std::lock_guard lock(call->mu);
        call->cancel = true;
      }
      call->cv.notify_all();
    });

    // Each step: start it, then wait for its callback. A step that ends in any
    // other way leaves `request` to be closed on the way out, which ends what
    // WinHTTP still does for it. The header time-out runs from REQUEST_SENT in
    // the send step too: Wine completes a send only once the answer's headers
    // are in.
    auto step = [&](auto&& begin, bool awaiting_headers) -> Error {
      {
        std::lock_guard lock(call->mu);
        call->completed = false;
        call->error = 0;
      }
      if (!begin()) return WinHttpFailure(GetLastError());
      switch (Await(*call, lim, awaiting_headers)) {
        case Woke::kDone:
          break;
        case Woke::kCancelled:
        case Woke::kContext: {
          Error e = ctx.Err();
          return ContextFailure(e ? e : Context::Canceled());
        }
        case Woke::kTotal:
          return NetFailure(net::NetError::kTimeout,
                            "no complete answer within " +
                                std::to_string(settings_.total_timeout.count()) + " ms");
        case Woke::kConnect:
          return NetFailure(
              net::NetError::kTimeout,
              "no connection within " + std::to_string(settings_.connect_timeout.count()) + " ms");
        case Woke::kHeader:
          return detail::HeaderTimeout(settings_.header_timeout);
      }
      std::lock_guard lock(call->mu);
      return call->error != 0 ? WinHttpFailure(call->error, call->secure_flags) : Error();
    };

    const DWORD body_len = static_cast<DWORD>(call->body.size());
    if (Error e = step(
            [&] {
              return WinHttpSendRequest(
                  request.get(),
                  call->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : call->headers.c_str(),
                  static_cast<DWORD>(call->headers.size()),
                  call->body.empty() ? WINHTTP_NO_REQUEST_DATA : call->body.data(), body_len,
                  body_len, context);
            },
            true)) {
      return fail(std::move(e));
    }
    if (Error e = step([&] { return WinHttpReceiveResponse(request.get(), nullptr); }, true)) {
      return fail(std::move(e));
    }

    Response resp;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return fail(WinHttpFailure(GetLastError()));
    }
    resp.status = static_cast<int>(status);
    resp.headers = ReadHeaders(request.get());

    const std::size_t cap = detail::BodyCap(req, resp.status);
    const std::optional<std::uint64_t> length = AnnouncedLength(req, resp);
    // A body that breaks off fails a 200 answer; any other answer stands with
    // what came. Closing the request handle with the body unread drops the
    // connection.
    auto broken = [&](Error e) -> Result<Response> {
      if (!detail::BodyMustBeWhole(resp.status)) {
        resp.cut = true;
        return resp;
      }
      return fail(std::move(e));
    };
    auto bytes = [&] {
      std::lock_guard lock(call->mu);
      return call->bytes;
    };
    // The end of the body. WinHTTP may take a connection that closed early for it.
    auto ended = [&]() -> Result<Response> {
      if (length && resp.body.size() < *length) {
        return broken(
            NetFailure(net::NetError::kOther, "the connection closed " +
                                                  std::to_string(*length - resp.body.size()) +
                                                  " bytes before the end of the answer"));
      }
      return resp;
    };
    for (;;) {
      // Only what has come is read: a read of more waits for all of it, and
      // would hold back what came before a stall.
      if (Error e = step([&] { return WinHttpQueryDataAvailable(request.get(), nullptr); }, false))
        return broken(std::move(e));
      const DWORD waiting = bytes();
      if (waiting == 0) return ended();
      std::size_t room = cap - resp.body.size();
      // One byte past the cap tells a cut body from one that fits exactly.
      DWORD want = static_cast<DWORD>(room >= kReadChunk ? kReadChunk : room + 1);
      want = std::min(want, waiting);
      if (call->buffer.size() < want) call->buffer.resize(kReadChunk);
      if (Error e = step(
              [&] { return WinHttpReadData(request.get(), call->buffer.data(), want, nullptr); },
              false)) {
        return broken(std::move(e));
      }
      const DWORD got = std::min(bytes(), want);
      if (got == 0) return ended();
      resp.body.append(call->buffer.data(), got);
      if (resp.body.size() > cap) {
        // The rest stays unread; closing the handle drops the connection.
        resp.body.resize(cap);
        resp.cut = true;
        break;
      }
    }
    return resp;
  }

 private:
  struct Limits {
    std::optional<Clock::time_point> ctx;
    Clock::time_point total;
    Clock::time_point connect;
    std::chrono::milliseconds header{0};
  };
  enum class Woke { kDone, kCancelled, kContext, kTotal, kConnect, kHeader };

  static Woke Await(Call& c, const Limits& lim, bool awaiting_headers) {
    std::unique_lock lock(c.mu);
    for (;;) {
      if (c.cancel) return Woke::kCancelled;
      if (c.completed) return Woke::kDone;
      Clock::time_point next = lim.total;
      Woke which = Woke::kTotal;
      auto nearer = [&](Clock::time_point tp, Woke w) {
        if (tp < next) {
          next = tp;
          which = w;
        }
      };
      if (!c.connected) nearer(lim.connect, Woke::kConnect);
      if (awaiting_headers && c.sent_at) nearer(*c.sent_at + lim.header, Woke::kHeader);
      if (lim.ctx && *lim.ctx <= next) {
        next = *lim.ctx;
        which = Woke::kContext;
      }
      if (Clock::now() >= next) return which;
      c.cv.wait_until(lock, next);
    }
  }

  // The body's length as its Content-Length gives it, when that is the framing
  // and the answer has a body.
  static std::optional<std::uint64_t> AnnouncedLength(const Request& req, const Response& resp) {
    auto f = wire::FramingOf(req.method, resp.status, resp.headers);
    if (!f || f->framing != wire::Framing::kLength) return std::nullopt;
    return f->length;
  }

  // The answer's headers in the order received, from the raw header block.
  static std::vector<Header> ReadHeaders(HINTERNET request) {
    std::vector<Header> out;
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return out;
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      return out;
    }
    raw.resize(size / sizeof(wchar_t));
    std::string block = text::FromWide(raw);
    std::string_view rest(block);
    bool first = true;  // the status line
    while (!rest.empty()) {
      std::size_t eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
      if (first) {
        first = false;
        continue;
      }
      wire::AddHeaderLine(out, line);
    }
    return out;
  }

  // Which way a request goes: straight, through a named proxy, or as the
  // system's WinHTTP setting says.
  struct Route {
    DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::string proxy;
    auto operator<=>(const Route&) const = default;
  };

  Route RouteFor(const Target& t) const {
    if (settings_.proxy == Proxy::kNone) return {};
    std::string host = text::FromWide(t.host);
    if (Bypassed(no_proxy_, host)) return {};
    if (from_env_) {
      const std::string& p = t.secure ? https_proxy_ : http_proxy_;
      if (p.empty()) return {};
      return {WINHTTP_ACCESS_TYPE_NAMED_PROXY, p};
    }
    // Windows never sends loopback through the system's proxy; neither does this.
    if (Loopback(host)) return {};
    return {WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, ""};
  }

  [[nodiscard]] Result<HINTERNET> SessionFor(const Route& r) {
    auto it = sessions_.find(r);
    if (it != sessions_.end()) return it->second.get();
    std::wstring proxy = text::ToWide(r.proxy);
    // No agent text: a User-Agent header goes out only when the caller sets one.
    Internet s(WinHttpOpen(
        nullptr, r.access,
        r.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy.c_str() : WINHTTP_NO_PROXY_NAME,
        r.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? L"" : WINHTTP_NO_PROXY_BYPASS,
        WINHTTP_FLAG_ASYNC));
    if (!s && r.access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
      // Before Windows 8.1 there is only the machine-wide setting.
      s.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    }
    if (!s) return Fail(WinHttpFailure(GetLastError()));
    DWORD notify = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                   WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
    if (WinHttpSetStatusCallback(s.get(), &OnStatus, notify, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      return Fail(WinHttpFailure(GetLastError()));
    }
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(s.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // a system without TLS 1.3
      WinHttpSetOption(s.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    HINTERNET h = s.get();
    sessions_.emplace(r, std::move(s));
    return h;
  }

  // The connect handle of a host, kept for the client's life: WinHTTP pools the
  // connections of a session per server, and this keeps them warm.
  [[nodiscard]] Result<HINTERNET> ConnectFor(const Target& t) {
    Route r = RouteFor(t);
    std::lock_guard lock(mu_);
    auto key = std::make_tuple(r, t.host, t.port);
    auto it = connects_.find(key);
    if (it != connects_.end()) return it->second.get();
    Result<HINTERNET> session = SessionFor(r);
    if (!session) return Fail(session.error());
    Internet c(WinHttpConnect(*session, t.host.c_str(), t.port, 0));
    if (!c) return Fail(WinHttpFailure(GetLastError()));
    HINTERNET h = c.get();
    connects_.emplace(std::move(key), std::move(c));
    return h;
  }

  const Settings settings_;
  std::string http_proxy_, https_proxy_, no_proxy_;
  bool from_env_ = false;
  std::mutex mu_;
  std::map<Route, Internet> sessions_;                                           // guarded by mu_
  std::map<std::tuple<Route, std::wstring, INTERNET_PORT>, Internet> connects_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Client> NewPlatformClient(const Settings& settings) {
  return std::make_unique<WinHttpClient>(settings);
}

}  // namespace velmora::http
