// The platform client of the native build: libcurl, driven in the calling
// thread. A call takes a Lane (one easy handle and the multi handle that runs
// it) from the client's pool and gives it back afterwards; the lane keeps its
// connections, DNS answers and loaded CA store from one call to the next, so a
// client that one caller uses at a time works with one lane and no thread of
// its own. The multi handle is there so that a call waits in curl_multi_poll,
// which the call's cancellation ends at once with curl_multi_wakeup.

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/unique_handle.h"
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

// The shared table of TLS failures holds OpenSSL's verify results as plain values;
// libcurl here is the OpenSSL build, whose CURLINFO_SSL_VERIFYRESULT gives them.
static_assert(tls::openssl::kOk == X509_V_OK);
static_assert(tls::openssl::kUnspecified == X509_V_ERR_UNSPECIFIED);
static_assert(tls::openssl::kUnableToGetIssuerCert == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT);
static_assert(tls::openssl::kUnableToGetCrl == X509_V_ERR_UNABLE_TO_GET_CRL);
static_assert(tls::openssl::kUnableToDecryptCertSignature ==
              X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE);
static_assert(tls::openssl::kUnableToDecodeIssuerPublicKey ==
              X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY);
static_assert(tls::openssl::kCertSignatureFailure == X509_V_ERR_CERT_SIGNATURE_FAILURE);
static_assert(tls::openssl::kCertNotYetValid == X509_V_ERR_CERT_NOT_YET_VALID);
static_assert(tls::openssl::kCertHasExpired == X509_V_ERR_CERT_HAS_EXPIRED);
static_assert(tls::openssl::kErrorInCertNotBeforeField ==
              X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD);
static_assert(tls::openssl::kErrorInCertNotAfterField == X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD);
static_assert(tls::openssl::kDepthZeroSelfSignedCert == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
static_assert(tls::openssl::kSelfSignedCertInChain == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
static_assert(tls::openssl::kUnableToGetIssuerCertLocally ==
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
static_assert(tls::openssl::kUnableToVerifyLeafSignature ==
              X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE);
static_assert(tls::openssl::kCertRevoked == X509_V_ERR_CERT_REVOKED);
static_assert(tls::openssl::kInvalidPurpose == X509_V_ERR_INVALID_PURPOSE);
static_assert(tls::openssl::kCertUntrusted == X509_V_ERR_CERT_UNTRUSTED);
static_assert(tls::openssl::kCertRejected == X509_V_ERR_CERT_REJECTED);
static_assert(tls::openssl::kHostnameMismatch == X509_V_ERR_HOSTNAME_MISMATCH);
static_assert(tls::openssl::kIpAddressMismatch == X509_V_ERR_IP_ADDRESS_MISMATCH);

struct EasyTraits {
  using Type = CURL*;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type h) noexcept { curl_easy_cleanup(h); }
};
struct MultiTraits {
  using Type = CURLM*;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type h) noexcept { curl_multi_cleanup(h); }
};
struct SlistTraits {
  using Type = curl_slist*;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type h) noexcept { curl_slist_free_all(h); }
};
struct UrlTraits {
  using Type = CURLU*;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type h) noexcept { curl_url_cleanup(h); }
};
using Easy = UniqueHandle<EasyTraits>;
using Multi = UniqueHandle<MultiTraits>;
using Slist = UniqueHandle<SlistTraits>;
using Url = UniqueHandle<UrlTraits>;

// How many lanes a client keeps between calls: enough for the one caller a
// client mostly has, and one more.
constexpr std::size_t kIdleLanes = 2;

long Millis(std::chrono::milliseconds d) {
  auto n = d.count();
  if (n < 1) return 1;  // 0 means "no time-out" to curl
  return n > LONG_MAX ? LONG_MAX : static_cast<long>(n);
}

// curl's own texts start with a capital ("Failed to connect ..."); ours do not.
std::string LowerFirst(std::string_view s) {
  std::string out(s);
  if (out.size() >= 2 && out[0] >= 'A' && out[0] <= 'Z' && out[1] >= 'a' && out[1] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

// One easy handle and the multi handle that runs it; used by one call at a time.
struct Lane {
  Multi multi;
  Easy easy;  // after multi, so that it goes first
};

// The parsed address of a call: curl takes it as parsed, so the host that picks
// the proxy is the one curl connects to.
struct Target {
  Url url;
  bool secure = false;
  std::string host;  // an IPv6 address in brackets
};

[[nodiscard]] Result<Target> ParseTarget(const std::string& url) {
  // curl would guess a scheme for an address without one; this client takes none.
  const std::size_t sep = url.find("://");
  const std::string scheme = text::AsciiLower(std::string_view(url).substr(0, sep));
  if (sep == std::string::npos || (scheme != "http" && scheme != "https")) {
    return Fail(
        NetFailure(net::NetError::kOther, "only http:// and https:// addresses are supported"));
  }
  Target t;
  t.url.reset(curl_url());
  t.secure = scheme == "https";
  char* host = nullptr;
  if (!t.url || curl_url_set(t.url.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(t.url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return Fail(NetFailure(net::NetError::kOther, "the address is not usable"));
  }
  t.host = host;
  curl_free(host);
  return t;
}

// One call from the request going out to its answer or failure, on a lane that
// it has alone. It leaves the easy handle reset, with nothing pointing into it.
class Exchange {
 public:
  Exchange(Lane& lane, const Settings& settings, const Request& req)
      : lane_(lane), settings_(settings), req_(req) {}
  ~Exchange() { curl_easy_reset(lane_.easy.get()); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  [[nodiscard]] Error Prepare(const Target& target, const proxy::Route& route);
  [[nodiscard]] Result<Response> Run(const Context& ctx);

 private:
  enum class End { kCurl, kCancelled, kDeadline, kHeaderTimeout };

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Exchange*>(self)->TakeHeader(std::string_view(data, size * count));
  }
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Exchange*>(self)->TakeBody(std::string_view(data, size * count));
  }
  std::size_t TakeHeader(std::string_view data);
  std::size_t TakeBody(std::string_view data);

  void SetMethod();
  [[nodiscard]] Error SetHeaders();
  End Drive(const Context& ctx);
  std::optional<CURLcode> Finished();
  void NoteSent(steady_clock::time_point now);
  int WaitMs(steady_clock::time_point now,
             std::optional<steady_clock::time_point> ctx_deadline) const;
  Result<Response> Outcome(const Context& ctx, End end);
  Error CurlFailure() const;

  CURL* Easy() const { return lane_.easy.get(); }

  Lane& lane_;
  const Settings& settings_;
  const Request& req_;
  Slist headers_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::atomic<bool> cancelled_ = false;
  CURLcode code_ = CURLE_OK;

  // Filled by curl's callbacks, in the calling thread.
  Response resp_;
  bool interim_ = false;       // the header block under way belongs to a 1xx answer
  bool headers_done_ = false;  // the final answer's headers are complete
  std::size_t head_bytes_ = 0;
  bool head_too_large_ = false;
  // Set once the request has gone out: from then on the header time-out runs.
  std::optional<steady_clock::time_point> header_deadline_;
};

std::size_t Exchange::TakeHeader(std::string_view data) {
  if (headers_done_) return data.size();  // trailers of a chunked body
  head_bytes_ += data.size();
  if (head_bytes_ > wire::kMaxHead) {
    head_too_large_ = true;
    return 0;  // ends the transfer
  }
  std::string_view line = data;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 100 Continue, say): forget the previous one's.
    auto status = wire::ParseStatusLine(line);
    resp_.headers.clear();
    resp_.status = status ? status->status : 0;
    interim_ = resp_.status >= 100 && resp_.status < 200;
  } else if (line.empty()) {
    headers_done_ = !interim_;
  } else {
    wire::AddHeaderLine(resp_.headers, line);
  }
  return data.size();
}

std::size_t Exchange::TakeBody(std::string_view data) {
  const std::size_t cap = detail::BodyCap(req_, resp_.status);
  const std::size_t room = cap > resp_.body.size() ? cap - resp_.body.size() : 0;
  if (data.size() <= room) {
    resp_.body.append(data);
    return data.size();
  }
  // More than the cap: keep what fits and stop reading. The short count ends the
  // transfer (and drops the connection); Outcome takes that as a cut body.
  resp_.body.append(data.substr(0, room));
  resp_.cut = true;
  return room;
}

Error Exchange::Prepare(const Target& target, const proxy::Route& route) {
  CURL* h = Easy();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CURLU, target.url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(settings_.connect_timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(settings_.total_timeout));
  auto idle_s = std::chrono::duration_cast<std::chrono::seconds>(settings_.idle_timeout).count();
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::clamp<long long>(idle_s, 1, LONG_MAX)));
  if (settings_.max_idle_per_host == 0) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // The route is ours: an empty proxy keeps curl from reading the environment,
  // an empty no_proxy from reading it for the exemptions.
  const bool via_proxy = route.via == proxy::Via::kProxy;
  curl_easy_setopt(h, CURLOPT_PROXY, via_proxy ? route.proxy.c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  SetMethod();
  return SetHeaders();
}

void Exchange::SetMethod() {
  CURL* h = Easy();
  if (req_.method == "GET" && req_.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req_.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req_.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    if (req_.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  }
}

// Exactly the caller's headers: an empty "Name:" removes one that curl would add
// by itself; "Name;" sends a header with an empty value.
Error Exchange::SetHeaders() {
  bool ok = true;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers_.get(), line.c_str());
    if (next == nullptr) {
      ok = false;
    } else if (!headers_) {
      headers_.reset(next);  // later appends go onto the same list
    }
  };
  for (const Header& hd : req_.headers) {
    if (!wire::FramingHeader(hd.name))
      add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!wire::HasHeader(req_.headers, name)) add(std::string(name) + ":");
  }
  if (!ok) return NetFailure(net::NetError::kOther, "out of memory for the request's headers");
  curl_easy_setopt(Easy(), CURLOPT_HTTPHEADER, headers_.get());
  return {};
}

// Runs the transfer until curl is done with it, the context ends or the header
// time-out passes, whichever comes first.
Exchange::End Exchange::Drive(const Context& ctx) {
  CURLM* m = lane_.multi.get();
  if (curl_multi_add_handle(m, Easy()) != CURLM_OK) {
    code_ = CURLE_OUT_OF_MEMORY;
    return End::kCurl;
  }
  // Taken out again on every way out: a transfer left unfinished drops its
  // connection there.
  struct Attached {
    CURLM* m;
    CURL* h;
    ~Attached() { curl_multi_remove_handle(m, h); }
  } attached{m, Easy()};
  auto sub = ctx.OnCancel([this, m] {
    cancelled_ = true;
    curl_multi_wakeup(m);
  });
  const std::optional<steady_clock::time_point> ctx_deadline = ctx.Deadline();
  for (;;) {
    if (cancelled_) return End::kCancelled;
    int running = 0;
    curl_multi_perform(m, &running);
    if (std::optional<CURLcode> done = Finished()) {
      code_ = *done;
      return End::kCurl;
    }
    const auto now = steady_clock::now();
    NoteSent(now);
    if (ctx_deadline && now >= *ctx_deadline) return End::kDeadline;
    if (header_deadline_ && !headers_done_ && now >= *header_deadline_) return End::kHeaderTimeout;
    curl_multi_poll(m, nullptr, 0, WaitMs(now, ctx_deadline), nullptr);
  }
}

std::optional<CURLcode> Exchange::Finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(lane_.multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) return msg->data.result;
  }
  return std::nullopt;
}

void Exchange::NoteSent(steady_clock::time_point now) {
  if (header_deadline_) return;
  curl_off_t pre = 0, up = 0;
  curl_easy_getinfo(Easy(), CURLINFO_PRETRANSFER_TIME_T, &pre);
  curl_easy_getinfo(Easy(), CURLINFO_SIZE_UPLOAD_T, &up);
  if (pre > 0 && static_cast<std::size_t>(up) >= req_.body.size()) {
    header_deadline_ = now + settings_.header_timeout;
  }
}

// Until the nearest limit that curl does not know about; curl shortens the wait
// to its own next time-out by itself.
int Exchange::WaitMs(steady_clock::time_point now,
                     std::optional<steady_clock::time_point> ctx_deadline) const {
  std::optional<steady_clock::time_point> next = ctx_deadline;
  if (header_deadline_ && !headers_done_ && (!next || *header_deadline_ < *next)) {
    next = header_deadline_;
  }
  constexpr long long kLongest = 60 * 60 * 1000;
  if (!next) return static_cast<int>(kLongest);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kLongest));
}

Result<Response> Exchange::Run(const Context& ctx) { return Outcome(ctx, Drive(ctx)); }

Result<Response> Exchange::Outcome(const Context& ctx, End end) {
  // An answer other than 200 whose head is in stands, however its body ends;
  // curl does not keep a connection whose answer it did not read to the end.
  const bool clean = end == End::kCurl && code_ == CURLE_OK;
  if (headers_done_ && !clean && !detail::BodyMustBeWhole(resp_.status)) {
    resp_.cut = true;
    return std::move(resp_);
  }
  switch (end) {
    case End::kCancelled:
    case End::kDeadline: {
      Error e = ctx.Err();
      if (!e) e = end == End::kCancelled ? Context::Canceled() : Context::DeadlineExceeded();
      return Fail(ContextFailure(e));
    }
    case End::kHeaderTimeout:
      return Fail(detail::HeaderTimeout(settings_.header_timeout));
    case End::kCurl:
      break;
  }
  if (clean || (code_ == CURLE_WRITE_ERROR && resp_.cut)) {
    long status = 0;
    curl_easy_getinfo(Easy(), CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) resp_.status = static_cast<int>(status);
    return std::move(resp_);
  }
  return Fail(CurlFailure());
}

Error Exchange::CurlFailure() const {
  // curl refuses a single header line over its own limit (100 KiB) as out of
  // memory, before the line reaches TakeHeader: the request went out, so that is
  // the answer's head outgrowing the bound too.
  long sent = 0;
  curl_easy_getinfo(Easy(), CURLINFO_REQUEST_SIZE, &sent);
  if (head_too_large_ || (code_ == CURLE_OUT_OF_MEMORY && !headers_done_ && sent > 0)) {
    return wire::HeadTooLarge();
  }
  const std::string_view words = curl_easy_strerror(code_);
  std::string_view what = errbuf_[0] != '\0' ? std::string_view(errbuf_) : words;
  if (code_ == CURLE_OPERATION_TIMEDOUT)
    return NetFailure(net::NetError::kTimeout, LowerFirst(what));
  // A refused certificate, or a handshake that failed: the shared words first,
  // curl's own after them.
  if (code_ == CURLE_PEER_FAILED_VERIFICATION || code_ == CURLE_SSL_CONNECT_ERROR) {
    tls::Problem problem = tls::Problem::kChannel;
    if (code_ == CURLE_PEER_FAILED_VERIFICATION) {
      long verify = 0;
      curl_easy_getinfo(Easy(), CURLINFO_SSL_VERIFYRESULT, &verify);
      problem = tls::FromOpenSsl(verify);
    }
    return NetFailure(net::NetError::kOther,
                      std::string(tls::Words(problem)) + " (" + std::string(what) + ")");
  }
  long os_errno = 0;
  curl_easy_getinfo(Easy(), CURLINFO_OS_ERRNO, &os_errno);
  if (code_ == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED) {
    // The detail ends in the code's own words, which "connection refused" says better.
    const std::string generic = ": " + std::string(words);
    if (what.ends_with(generic)) what.remove_suffix(generic.size());
    return NetFailure(net::NetError::kRefused, "connection refused: " + LowerFirst(what));
  }
  return NetFailure(net::NetError::kOther, LowerFirst(what));
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(const Settings& s)
      : settings_(s), env_(proxy::Read(proxy::CurlNames(), GetenvUtf8)) {
    static constinit OnceFlag once;
    CallOnce(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    auto fail = [&](Error cause) { return Fail(detail::RequestFailure(req, std::move(cause))); };
    if (Error e = ctx.Err()) return fail(ContextFailure(e));
    if (Error e = wire::CheckHeaders(req.headers)) return fail(std::move(e));
    Result<Target> target = ParseTarget(req.url);
    if (!target) return fail(target.error());
    Lease lane(*this);
    if (!lane) return fail(NetFailure(net::NetError::kOther, "libcurl could not be started"));
    Exchange x(*lane, settings_, req);
    if (Error e = x.Prepare(*target, RouteFor(*target))) return fail(std::move(e));
    Result<Response> r = x.Run(ctx);
    if (!r) return fail(r.error());
    return r;
  }

 private:
  // A lane taken from the pool (or made) for one call, given back after it.
  class Lease {
   public:
    explicit Lease(CurlClient& c) : client_(c), lane_(c.Take()) {}
    ~Lease() {
      if (lane_) client_.GiveBack(std::move(lane_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    explicit operator bool() const { return lane_ != nullptr; }
    Lane& operator*() const { return *lane_; }

   private:
    CurlClient& client_;
    std::unique_ptr<Lane> lane_;
  };

  std::unique_ptr<Lane> Take() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Lane> lane = std::move(idle_.back());
        idle_.pop_back();
        return lane;
      }
    }
    auto lane = std::make_unique<Lane>();
    lane->multi.reset(curl_multi_init());
    lane->easy.reset(curl_easy_init());
    if (!lane->multi || !lane->easy) return nullptr;
    // curl bounds its cache as a whole; a client talks to one or two hosts.
    long keep = static_cast<long>(std::min<std::size_t>(settings_.max_idle_per_host, 64)) * 2;
    curl_multi_setopt(lane->multi.get(), CURLMOPT_MAXCONNECTS, keep < 1 ? 1L : keep);
    return lane;
  }

  void GiveBack(std::unique_ptr<Lane> lane) {
    MutexLock lock(mu_);
    if (idle_.size() < kIdleLanes) idle_.push_back(std::move(lane));
  }

  proxy::Route RouteFor(const Target& t) const {
    if (settings_.proxy == Proxy::kNone) return {};
    return proxy::Choose(env_, t.secure, t.host, /*system=*/false);
  }

  const Settings settings_;
  const proxy::Environment env_;  // read once, when the client is made
  Mutex mu_;
  std::vector<std::unique_ptr<Lane>> idle_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Client> NewPlatformClient(const Settings& settings) {
  return std::make_unique<CurlClient>(settings);
}

}  // namespace velmora::http
