// The platform client of the Windows build: WinHTTP in asynchronous mode. Each
// call is one Exchange: the calling thread issues each step and waits for its
// completion callback, its context's end or a deadline, whichever comes first;
// on the last two it closes the request handle and returns at once. Everything
// WinHTTP may still touch after that (the body to send, the read buffer) lives
// in a Call that the request handle keeps alive until WinHTTP says the handle
// is closing.

#include "http/winhttp_windows.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/env.h"
#include "base/text.h"
#include "base/thread.h"
#include "http/failures.h"
#include "http/http.h"
#include "http/proxy.h"
#include "http/tls_errors.h"
#include "http/wire.h"

namespace velmora::http {
namespace {

using detail::ContextFailure;
using detail::NetFailure;
using std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// What WinHTTP may hold of an answer's head, and read and drop of a body left
// unread to keep its connection: both bound the memory a hostile server costs.
constexpr DWORD kMaxHead = static_cast<DWORD>(wire::kMaxHead);
constexpr DWORD kMaxDrain = 64 * 1024;

const char* WinHttpErrorName(DWORD code) {
  struct Name {
    DWORD code;
    const char* words;
  };
  static constexpr Name kNames[] = {
      {ERROR_WINHTTP_OUT_OF_HANDLES, "out of handles"},
      {ERROR_WINHTTP_TIMEOUT, "timed out"},
      {ERROR_WINHTTP_INTERNAL_ERROR, "internal error"},
      {ERROR_WINHTTP_INVALID_URL, "invalid address"},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "unrecognised scheme"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "can't resolve the name"},
      {ERROR_WINHTTP_SHUTDOWN, "shut down"},
      {ERROR_WINHTTP_OPERATION_CANCELLED, "cancelled"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "can't connect"},
      {ERROR_WINHTTP_CONNECTION_ERROR, "connection reset"},
      {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "the server wants a client certificate"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "invalid answer from the server"},
      {ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, "the answer has too many headers"},
      {ERROR_WINHTTP_AUTODETECTION_FAILED, "proxy detection failed"},
      {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, "bad proxy script"},
      {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, "can't download the proxy script"},
      {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
      {ERROR_INVALID_PARAMETER, "invalid parameter"},
  };
  for (const Name& n : kNames) {
    if (n.code == code) return n.words;
  }
  return nullptr;
}

// The TLS failures' words are the shared table's (tls_errors.h), which holds
// WinHTTP's numbers as plain values.
static_assert(tls::winhttp::kCertRevFailed == WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED);
static_assert(tls::winhttp::kInvalidCert == WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT);
static_assert(tls::winhttp::kCertRevoked == WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED);
static_assert(tls::winhttp::kInvalidCa == WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
static_assert(tls::winhttp::kCertCnInvalid == WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
static_assert(tls::winhttp::kCertDateInvalid == WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID);
static_assert(tls::winhttp::kCertWrongUsage == WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE);
static_assert(tls::winhttp::kSecurityChannelError ==
              WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR);
static_assert(tls::winhttp::kErrorCertDateInvalid == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID);
static_assert(tls::winhttp::kErrorCertCnInvalid == ERROR_WINHTTP_SECURE_CERT_CN_INVALID);
static_assert(tls::winhttp::kErrorInvalidCa == ERROR_WINHTTP_SECURE_INVALID_CA);
static_assert(tls::winhttp::kErrorCertRevFailed == ERROR_WINHTTP_SECURE_CERT_REV_FAILED);
static_assert(tls::winhttp::kErrorChannelError == ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
static_assert(tls::winhttp::kErrorInvalidCert == ERROR_WINHTTP_SECURE_INVALID_CERT);
static_assert(tls::winhttp::kErrorCertRevoked == ERROR_WINHTTP_SECURE_CERT_REVOKED);
static_assert(tls::winhttp::kErrorSecureFailure == ERROR_WINHTTP_SECURE_FAILURE);
static_assert(tls::winhttp::kErrorCertWrongUsage == ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE);

Error WinHttpFailure(DWORD code, DWORD secure_flags = 0) {
  std::string number = "WinHTTP error " + std::to_string(code);
  if (code == ERROR_WINHTTP_CANNOT_CONNECT) {
    // WinHTTP names no cause; on loopback, and mostly elsewhere, nothing listens.
    return NetFailure(net::NetError::kRefused,
                      "connection refused (" + number + ": can't connect)");
  }
  // Past kMaxHead: the same words as the other clients.
  if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) return wire::HeadTooLarge();
  // A refused certificate: what was wrong with it first, in the words the
  // native build uses too.
  if (std::string tls = tls::WinHttpWords(code, secure_flags); !tls.empty()) {
    return NetFailure(net::NetError::kOther, tls + " (" + number + ")");
  }
  const char* name = WinHttpErrorName(code);
  std::string text = name != nullptr ? number + ": " + name : number;
  // A receive time-out may also come up as the socket's own WSAETIMEDOUT (Wine does
  // this now and then).
  const bool timed_out = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
  net::NetError::Kind kind = timed_out                                   ? net::NetError::kTimeout
                             : code == ERROR_WINHTTP_OPERATION_CANCELLED ? net::NetError::kCancelled
                                                                         : net::NetError::kOther;
  return NetFailure(kind, std::move(text));
}

DWORD ClampMs(std::chrono::milliseconds d) {
  auto n = d.count();
  if (n < 1) return 1;
  return n > 0x7fffffff ? 0x7fffffffu : static_cast<DWORD>(n);
}

// One call's state shared with WinHTTP's callback threads.
struct Call {
  Mutex mu;
  CondVar cv;
  bool cancel GUARDED_BY(mu) = false;
  bool completed GUARDED_BY(mu) = false;  // the step under way completed
  DWORD error GUARDED_BY(mu) = 0;         // its WinHTTP error, 0 when it succeeded
  DWORD bytes GUARDED_BY(mu) = 0;         // what a read gave, or how much a query found waiting
  DWORD secure_flags GUARDED_BY(mu) = 0;
  // The connection (with TLS) is up and the request is going out.
  bool connected GUARDED_BY(mu) = false;
  std::optional<steady_clock::time_point> sent_at GUARDED_BY(mu);

  // Owned here, not by the Exchange, because WinHTTP may read and write them
  // after the Exchange has returned on a cancel.
  std::wstring headers;
  std::string body;
  std::vector<char> buffer;

  void Cancel() {
    {
      MutexLock lock(mu);
      cancel = true;
    }
    cv.notify_all();
  }
  // A step begins: nothing of it has completed yet.
  void Begin() {
    MutexLock lock(mu);
    completed = false;
    error = 0;
  }
  DWORD Bytes() {
    MutexLock lock(mu);
    return bytes;
  }
  Error Failure() {
    MutexLock lock(mu);
    return error != 0 ? WinHttpFailure(error, secure_flags) : Error();
  }
  // What a status callback tells; false for one that changes nothing.
  bool Note(DWORD status, LPVOID info, DWORD length);
};

bool Call::Note(DWORD status, LPVOID info, DWORD length) {
  auto dword = [&] {
    return info != nullptr && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
  };
  MutexLock lock(mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      connected = true;
      return true;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      connected = true;
      sent_at = steady_clock::now();
      return true;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      connected = true;
      if (!sent_at) sent_at = steady_clock::now();
      completed = true;
      return true;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      completed = true;
      return true;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      bytes = length;
      completed = true;
      return true;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      bytes = dword();
      completed = true;
      return true;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      secure_flags = dword();
      return true;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      error = r != nullptr ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      completed = true;
      return true;
    }
    default:
      return false;
  }
}

// The context value of a request handle: a reference to its Call, which WinHTTP
// holds from the moment it is set until the handle's last callback.
using CallRef = std::shared_ptr<Call>;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;  // session and connect handles carry none
  auto* ref = reinterpret_cast<CallRef*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    std::unique_ptr<CallRef> last(ref);  // WinHTTP gives its reference back
    return;
  }
  Call& call = **ref;
  if (call.Note(status, info, length)) call.cv.notify_all();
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

// One call on its own request handle, from opening it to the answer's body.
class Exchange {
 public:
  Exchange(const Settings& settings, const Request& req, const Context& ctx)
      : settings_(settings), req_(req), ctx_(ctx), limits_(Limits::Of(settings, ctx)) {}

  [[nodiscard]] Result<Response> Run(HINTERNET connect, const Target& target);

 private:
  // The moments at which a wait ends on its own, from the start of the call.
  struct Limits {
    std::optional<steady_clock::time_point> ctx;
    steady_clock::time_point total;
    steady_clock::time_point connect;
    std::chrono::milliseconds header{0};
    static Limits Of(const Settings& s, const Context& ctx) {
      const auto start = steady_clock::now();
      return {ctx.Deadline(), start + s.total_timeout, start + s.connect_timeout, s.header_timeout};
    }
  };
  enum class Woke { kDone, kCancelled, kContext, kTotal, kConnect, kHeader };

  [[nodiscard]] Error Open(HINTERNET connect, const Target& target);
  void Configure();
  template <class Begin>
  [[nodiscard]] Error Step(Begin begin, bool awaiting_headers);
  Woke Await(bool awaiting_headers);
  Error Explain(Woke woke) const;
  [[nodiscard]] Error Send();
  [[nodiscard]] Result<Response> ReadHead();
  [[nodiscard]] Result<Response> ReadBody(Response resp);
  Result<Response> Broken(Response resp, Error e) const;
  Result<Response> Ended(Response resp, const wire::BodyFraming& framing) const;

  const Settings& settings_;
  const Request& req_;
  const Context& ctx_;
  const Limits limits_;
  const std::shared_ptr<Call> call_ = std::make_shared<Call>();
  // Closed on every way out, which ends what WinHTTP still does for the call.
  Internet request_;
  DWORD_PTR context_ = 0;  // its context value, which WinHttpSendRequest sets again
};

Result<Response> Exchange::Run(HINTERNET connect, const Target& target) {
  if (Error e = Open(connect, target)) return Fail(e);
  Configure();
  auto sub = ctx_.OnCancel([call = call_] { call->Cancel(); });
  if (Error e = Send()) return Fail(e);
  Result<Response> head = ReadHead();
  if (!head) return head;
  return ReadBody(std::move(*head));
}

Error Exchange::Open(HINTERNET connect, const Target& target) {
  call_->body = req_.body;
  for (const Header& h : req_.headers) {
    if (!wire::FramingHeader(h.name))
      call_->headers += text::ToWide(h.name + ": " + h.value + "\r\n");
  }
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (target.secure) flags |= WINHTTP_FLAG_SECURE;
  const std::wstring method = text::ToWide(req_.method);
  // No accept types: WinHTTP then sends no Accept header of its own.
  request_.reset(WinHttpOpenRequest(connect, method.c_str(), target.path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request_) return WinHttpFailure(GetLastError());
  auto ref = std::make_unique<CallRef>(call_);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref.get());
  if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    return WinHttpFailure(GetLastError());
  }
  context_ = context;
  (void)ref.release();  // the request handle holds it now; OnStatus takes it back
  return {};
}

void Exchange::Configure() {
  HINTERNET h = request_.get();
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  DWORD head = kMaxHead, drain = kMaxDrain;
  WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &head, sizeof head);
  WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_DRAIN_SIZE, &drain, sizeof drain);
  const int connect_ms = static_cast<int>(ClampMs(settings_.connect_timeout));
  WinHttpSetTimeouts(h, connect_ms, connect_ms, static_cast<int>(ClampMs(settings_.total_timeout)),
                     static_cast<int>(ClampMs(settings_.header_timeout)));
}

// Starts one step and waits for its callback. A step that ends in any other way
// leaves request_ to be closed on the way out.
template <class Begin>
Error Exchange::Step(Begin begin, bool awaiting_headers) {
  call_->Begin();
  if (!begin()) return WinHttpFailure(GetLastError());
  if (Woke woke = Await(awaiting_headers); woke != Woke::kDone) return Explain(woke);
  return call_->Failure();
}

Exchange::Woke Exchange::Await(bool awaiting_headers) {
  Call& c = *call_;
  MutexLock lock(c.mu);
  for (;;) {
    if (c.cancel) return Woke::kCancelled;
    if (c.completed) return Woke::kDone;
    steady_clock::time_point next = limits_.total;
    Woke which = Woke::kTotal;
    auto nearer = [&](steady_clock::time_point tp, Woke w) {
      if (tp < next) {
        next = tp;
        which = w;
      }
    };
    if (!c.connected) nearer(limits_.connect, Woke::kConnect);
    if (awaiting_headers && c.sent_at) nearer(*c.sent_at + limits_.header, Woke::kHeader);
    if (limits_.ctx && *limits_.ctx <= next) {
      next = *limits_.ctx;
      which = Woke::kContext;
    }
    if (steady_clock::now() >= next) return which;
    c.cv.wait_until(lock, next);
  }
}

Error Exchange::Explain(Woke woke) const {
  switch (woke) {
    case Woke::kDone:
      return {};
    case Woke::kCancelled:
    case Woke::kContext: {
      Error e = ctx_.Err();
      return ContextFailure(e ? e : Context::Canceled());
    }
    case Woke::kTotal:
      return NetFailure(
          net::NetError::kTimeout,
          "no complete answer within " + std::to_string(settings_.total_timeout.count()) + " ms");
    case Woke::kConnect:
      return NetFailure(
          net::NetError::kTimeout,
          "no connection within " + std::to_string(settings_.connect_timeout.count()) + " ms");
    case Woke::kHeader:
      return detail::HeaderTimeout(settings_.header_timeout);
  }
  return {};
}

// The request goes out and the answer's head comes in. The header time-out runs
// from REQUEST_SENT in the send step too: Wine completes a send only once the
// answer's headers are in.
Error Exchange::Send() {
  Call& c = *call_;
  const DWORD body_len = static_cast<DWORD>(c.body.size());
  if (Error e = Step(
          [&] {
            return WinHttpSendRequest(
                request_.get(),
                c.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : c.headers.c_str(),
                static_cast<DWORD>(c.headers.size()),
                c.body.empty() ? WINHTTP_NO_REQUEST_DATA : c.body.data(), body_len, body_len,
                context_);
          },
          true)) {
    return e;
  }
  return Step([&] { return WinHttpReceiveResponse(request_.get(), nullptr); }, true);
}

// The status and the headers in the order received, from the raw header block.
Result<Response> Exchange::ReadHead() {
  HINTERNET h = request_.get();
  Response resp;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Fail(WinHttpFailure(GetLastError()));
  }
  resp.status = static_cast<int>(status);
  size = 0;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return resp;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return resp;
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string block = text::FromWide(raw);
  std::string_view rest(block);
  rest.remove_prefix(std::min(rest.size(), rest.find("\r\n")));  // the status line
  while (!rest.empty()) {
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);
    std::string_view line = rest.substr(0, rest.find("\r\n"));
    rest.remove_prefix(line.size());
    wire::AddHeaderLine(resp.headers, line);
  }
  return resp;
}

// Only what has come is read: a read of more waits for all of it, and would hold
// back what came before a stall. The rest of a body past its cap stays unread;
// closing the request handle then drops the connection.
Result<Response> Exchange::ReadBody(Response resp) {
  const std::size_t cap = detail::BodyCap(req_, resp.status);
  // The announced length, when that is the framing; a bad one is WinHTTP's to refuse.
  const wire::BodyFraming framing =
      wire::FramingOf(req_.method, resp.status, resp.headers).value_or(wire::BodyFraming{});
  Call& c = *call_;
  for (;;) {
    if (Error e = Step([&] { return WinHttpQueryDataAvailable(request_.get(), nullptr); }, false)) {
      return Broken(std::move(resp), std::move(e));
    }
    const DWORD waiting = c.Bytes();
    if (waiting == 0) return Ended(std::move(resp), framing);
    const std::size_t room = cap - resp.body.size();
    // One byte past the cap tells a cut body from one that fits exactly.
    DWORD want = static_cast<DWORD>(room >= kReadChunk ? kReadChunk : room + 1);
    want = std::min(want, waiting);
    if (c.buffer.size() < want) c.buffer.resize(kReadChunk);
    if (Error e =
            Step([&] { return WinHttpReadData(request_.get(), c.buffer.data(), want, nullptr); },
                 false)) {
      return Broken(std::move(resp), std::move(e));
    }
    const DWORD got = std::min(c.Bytes(), want);
    if (got == 0) return Ended(std::move(resp), framing);
    resp.body.append(c.buffer.data(), got);
    if (resp.body.size() > cap) {
      resp.body.resize(cap);
      resp.cut = true;
      return resp;
    }
  }
}

// A body that breaks off fails a 200 answer; any other answer stands with what came.
Result<Response> Exchange::Broken(Response resp, Error e) const {
  if (detail::BodyMustBeWhole(resp.status)) return Fail(std::move(e));
  resp.cut = true;
  return resp;
}

// The end of the body. WinHTTP may take a connection that closed early for it.
Result<Response> Exchange::Ended(Response resp, const wire::BodyFraming& framing) const {
  if (framing.framing == wire::Framing::kLength && resp.body.size() < framing.length) {
    const std::uint64_t short_by = framing.length - resp.body.size();
    return Broken(std::move(resp), NetFailure(net::NetError::kOther,
                                              "the connection closed " + std::to_string(short_by) +
                                                  " bytes before the end of the answer"));
  }
  return resp;
}

class WinHttpClient final : public Client {
 public:
  explicit WinHttpClient(const Settings& s)
      : settings_(s), env_(proxy::Read(proxy::WindowsNames(), GetenvUtf8)) {}

  ~WinHttpClient() override {
    // Connect handles go before their sessions.
    MutexLock lock(mu_);
    connects_.clear();
    sessions_.clear();
  }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    auto fail = [&](Error cause) { return Fail(detail::RequestFailure(req, std::move(cause))); };
    if (Error e = ctx.Err()) return fail(ContextFailure(e));
    if (Error e = wire::CheckHeaders(req.headers)) return fail(std::move(e));
    Result<Target> target = Crack(req.url);
    if (!target) return fail(target.error());
    Exchange x(settings_, req, ctx);
    Result<HINTERNET> connect = ConnectFor(*target);
    if (!connect) return fail(connect.error());
    Result<Response> r = x.Run(*connect, *target);
    if (!r) return fail(r.error());
    return r;
  }

 private:
  proxy::Route RouteFor(const Target& t) const {
    if (settings_.proxy == Proxy::kNone) return {};
    // Windows never sends loopback through the system's proxy either.
    return proxy::Choose(env_, t.secure, text::FromWide(t.host), /*system=*/true);
  }

  [[nodiscard]] Result<HINTERNET> SessionFor(const proxy::Route& r) REQUIRES(mu_) {
    auto it = sessions_.find(r);
    if (it != sessions_.end()) return it->second.get();
    Internet s = OpenSession(r);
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

  // No agent text: a User-Agent header goes out only when the caller sets one.
  static Internet OpenSession(const proxy::Route& r) {
    if (r.via == proxy::Via::kProxy) {
      const std::wstring server = text::ToWide(proxy::Server(r.proxy));
      return Internet(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, server.c_str(), L"",
                                  WINHTTP_FLAG_ASYNC));
    }
    if (r.via == proxy::Via::kDirect) {
      return Internet(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    }
    Internet s(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (s) return s;
    // Before Windows 8.1 there is only the machine-wide setting.
    return Internet(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }

  // The connect handle of a host, kept for the client's life: WinHTTP pools the
  // connections of a session per server, and this keeps them warm.
  [[nodiscard]] Result<HINTERNET> ConnectFor(const Target& t) {
    proxy::Route r = RouteFor(t);
    MutexLock lock(mu_);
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
  const proxy::Environment env_;  // read once, when the client is made
  Mutex mu_;
  std::map<proxy::Route, Internet> sessions_ GUARDED_BY(mu_);
  std::map<std::tuple<proxy::Route, std::wstring, INTERNET_PORT>, Internet> connects_
      GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Client> NewPlatformClient(const Settings& settings) {
  return std::make_unique<WinHttpClient>(settings);
}

}  // namespace velmora::http
