// The platform client of the native build: libcurl's multi interface, driven by
// one transfer thread per client. One multi handle per client keeps the
// connection cache, the DNS cache and the loaded CA store for all its calls, and
// lets a cancelled call be woken at once with curl_multi_wakeup.

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "http/http.h"
#include "http/internal.h"

namespace velmora::http {
namespace {

using detail::ContextFailure;
using detail::NetFailure;
using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

long Millis(std::chrono::milliseconds d) {
  auto n = d.count();
  if (n < 1) return 1;  // 0 means "no time-out" to curl
  return n > LONG_MAX ? LONG_MAX : static_cast<long>(n);
}

// curl's own texts start with a capital ("Failed to connect ..."); ours do not.
std::string LowerFirst(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// One call on its way through the transfer thread. Do owns it; the transfer
// thread uses it between taking it from `incoming_` and setting `finished`.
struct Transfer {
  enum class End { kCurl, kCancelled, kDeadline, kHeaderTimeout, kClosed };

  const Request* req = nullptr;
  Slist headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  Easy easy;  // last, so that it goes first: it points at the two above
  std::chrono::milliseconds header_timeout{0};
  std::optional<Clock::time_point> ctx_deadline;

  // Filled by curl's callbacks in the transfer thread.
  Response resp;
  bool interim = false;       // the header block under way belongs to a 1xx answer
  bool headers_done = false;  // the final answer's headers are complete
  // Set once the request has gone out: from then on the header time-out runs.
  std::optional<Clock::time_point> header_deadline;
  bool sent = false;

  // Guarded by the client's mutex.
  bool cancel = false;
  bool finished = false;
  End end = End::kCurl;
  CURLcode code = CURLE_OK;
  std::condition_variable done;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 100 Continue, say): forget the previous one's.
    t->resp.headers.clear();
    t->headers_done = false;
    auto parsed = wire::ParseStatusLine(line);
    int status = parsed ? parsed->status : 0;
    t->resp.status = status;
    t->interim = status >= 100 && status < 200;
    return len;
  }
  if (line.empty()) {
    if (!t->interim) t->headers_done = true;
    return len;
  }
  if (t->headers_done) return len;  // trailers of a chunked body
  wire::AddHeaderLine(t->resp.headers, line);
  return len;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  std::size_t cap = detail::BodyCap(*t->req, t->resp.status);
  std::size_t room = cap > t->resp.body.size() ? cap - t->resp.body.size() : 0;
  if (len <= room) {
    t->resp.body.append(data, len);
    return len;
  }
  // More than the cap: keep what fits and stop reading. The short count ends the
  // transfer (and drops the connection); Do takes that as a cut body.
  t->resp.body.append(data, room);
  t->resp.cut = true;
  return room;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(const Settings& s) : settings_(s) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_.reset(curl_multi_init());
    if (!multi_) return;
    // curl bounds its cache as a whole; a client talks to one or two hosts.
    long keep = static_cast<long>(std::min<std::size_t>(s.max_idle_per_host, 64)) * 2;
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, keep < 1 ? 1L : keep);
    worker_ = std::thread([this] { Loop(); });
  }

  ~CurlClient() override {
    if (!multi_) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    curl_multi_wakeup(multi_.get());
    worker_.join();
  }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    auto fail = [&](Error cause) { return Fail(detail::RequestFailure(req, std::move(cause))); };
    if (Error e = ctx.Err()) return fail(ContextFailure(e));
    if (!multi_) return fail(NetFailure(net::NetError::kOther, "libcurl could not be started"));
    if (Error e = wire::CheckHeaders(req.headers)) return fail(std::move(e));

    Transfer t;
    t.req = &req;
    t.header_timeout = settings_.header_timeout;
    t.ctx_deadline = ctx.Deadline();
    if (Error e = Prepare(t, req)) return fail(std::move(e));

    {
      auto sub = ctx.OnCancel([&] {
        {
          std::lock_guard lock(mu_);
          t.cancel = true;
        }
        curl_multi_wakeup(multi_.get());
      });
      {
        std::lock_guard lock(mu_);
        incoming_.push_back(&t);
      }
      wake_.notify_all();
      curl_multi_wakeup(multi_.get());
      std::unique_lock lock(mu_);
      t.done.wait(lock, [&] { return t.finished; });
    }

    // An answer other than 200 whose head is in stands, however its body ends;
    // curl does not keep a connection whose answer it did not read to the end.
    if (t.headers_done && t.end != Transfer::End::kClosed &&
        !(t.end == Transfer::End::kCurl && t.code == CURLE_OK) &&
        !detail::BodyMustBeWhole(t.resp.status)) {
      t.resp.cut = true;
      return std::move(t.resp);
    }
    switch (t.end) {
      case Transfer::End::kCancelled:
      case Transfer::End::kDeadline: {
        Error e = ctx.Err();
        if (!e)
          e = t.end == Transfer::End::kCancelled ? Context::Canceled()
                                                 : Context::DeadlineExceeded();
        return fail(ContextFailure(e));
      }
      case Transfer::End::kHeaderTimeout:
        return fail(detail::HeaderTimeout(settings_.header_timeout));
      case Transfer::End::kClosed:
        return fail(NetFailure(net::NetError::kOther, "the HTTP client was closed"));
      case Transfer::End::kCurl:
        break;
    }
    if (t.code == CURLE_OK || (t.code == CURLE_WRITE_ERROR && t.resp.cut)) {
      long status = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status > 0) t.resp.status = static_cast<int>(status);
      return std::move(t.resp);
    }
    return fail(CurlFailure(t));
  }

 private:
  [[nodiscard]] Error Prepare(Transfer& t, const Request& req) {
    t.easy.reset(curl_easy_init());
    CURL* h = t.easy.get();
    if (h == nullptr) return NetFailure(net::NetError::kOther, "libcurl could not make a request");
    curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // curl would guess a scheme for an address without one; this client takes none.
    std::string scheme = text::AsciiLower(std::string_view(req.url).substr(0, req.url.find("://")));
    if (req.url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
      return NetFailure(net::NetError::kOther, "only http:// and https:// addresses are supported");
    }
    if (curl_easy_setopt(h, CURLOPT_URL, req.url.c_str()) != CURLE_OK) {
      return NetFailure(net::NetError::kOther, "the address is not usable");
    }
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(settings_.connect_timeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(settings_.total_timeout));
    auto idle_s = std::chrono::duration_cast<std::chrono::seconds>(settings_.idle_timeout).count();
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::clamp<long long>(idle_s, 1, LONG_MAX)));
    if (settings_.max_idle_per_host == 0) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (settings_.proxy == Proxy::kNone) {
      // An empty proxy also keeps curl from reading the environment.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }

    if (req.method == "GET" && req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // Exactly the caller's headers: an empty "Name:" removes one that curl would
    // add by itself; "Name;" sends a header with an empty value.
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next == nullptr) return false;
      list = next;
      return true;
    };
    bool ok = true;
    for (const Header& hd : req.headers) {
      if (wire::FramingHeader(hd.name)) continue;
      ok = ok && add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (!wire::HasHeader(req.headers, name)) ok = ok && add(std::string(name) + ":");
    }
    t.headers.reset(list);
    if (!ok) return NetFailure(net::NetError::kOther, "out of memory for the request's headers");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
    return {};
  }

  static Error CurlFailure(const Transfer& t) {
    std::string what = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(t.code);
    what = LowerFirst(std::move(what));
    if (t.code == CURLE_OPERATION_TIMEDOUT)
      return NetFailure(net::NetError::kTimeout, std::move(what));
    if (t.code == CURLE_COULDNT_CONNECT) {
      long os_errno = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno == ECONNREFUSED) {
        // curl's text ends in the generic words of CURLE_COULDNT_CONNECT.
        constexpr std::string_view kGeneric = ": Couldn't connect to server";
        if (what.ends_with(kGeneric)) what.resize(what.size() - kGeneric.size());
        if (what.find("onnection refused") == std::string::npos)
          what = "connection refused: " + what;
        return NetFailure(net::NetError::kRefused, std::move(what));
      }
    }
    return NetFailure(net::NetError::kOther, std::move(what));
  }

  // Hands a transfer back to its Do. Called in the transfer thread only.
  void Finish(Transfer* t, Transfer::End end, CURLcode code) {
    curl_multi_remove_handle(multi_.get(), t->easy.get());
    std::erase(active_, t);
    std::lock_guard lock(mu_);
    t->end = end;
    t->code = code;
    t->finished = true;
    t->done.notify_all();
  }

  // The transfer thread: adds new calls to the multi handle, runs them, and ends
  // those that were cancelled or ran past a deadline curl does not know about.
  void Loop() {
    CURLM* m = multi_.get();
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !incoming_.empty() || !active_.empty(); });
      if (stop_) break;
      std::vector<Transfer*> added;
      added.swap(incoming_);
      std::vector<Transfer*> cancelled;
      for (Transfer* t : active_) {
        if (t->cancel) cancelled.push_back(t);
      }
      lock.unlock();

      for (Transfer* t : added) {
        active_.push_back(t);
        if (CURLMcode mc = curl_multi_add_handle(m, t->easy.get()); mc != CURLM_OK) {
          std::erase(active_, t);
          std::lock_guard l(mu_);
          t->end = Transfer::End::kCurl;
          t->code = CURLE_OUT_OF_MEMORY;
          t->finished = true;
          t->done.notify_all();
        } else {
          // A call cancelled before the thread saw it.
          std::lock_guard l(mu_);
          if (t->cancel) cancelled.push_back(t);
        }
      }
      for (Transfer* t : cancelled) Finish(t, Transfer::End::kCancelled, CURLE_OK);

      int running = 0;
      curl_multi_perform(m, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        char* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        auto* t = reinterpret_cast<Transfer*>(priv);
        CURLcode code = msg->data.result;  // msg is gone once the handle is removed
        if (t != nullptr) Finish(t, Transfer::End::kCurl, code);
      }

      auto now = Clock::now();
      std::optional<Clock::time_point> next;
      auto nearer = [&](Clock::time_point tp) {
        if (!next || tp < *next) next = tp;
      };
      for (Transfer* t : std::vector<Transfer*>(active_)) {
        if (!t->sent) {
          curl_off_t pre = 0, up = 0;
          curl_easy_getinfo(t->easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pre);
          curl_easy_getinfo(t->easy.get(), CURLINFO_SIZE_UPLOAD_T, &up);
          if (pre > 0 && static_cast<std::size_t>(up) >= t->req->body.size()) {
            t->sent = true;
            t->header_deadline = now + t->header_timeout;
          }
        }
        if (t->ctx_deadline && now >= *t->ctx_deadline) {
          Finish(t, Transfer::End::kDeadline, CURLE_OK);
          continue;
        }
        if (t->header_deadline && !t->headers_done && now >= *t->header_deadline) {
          Finish(t, Transfer::End::kHeaderTimeout, CURLE_OK);
          continue;
        }
        if (t->ctx_deadline) nearer(*t->ctx_deadline);
        if (t->header_deadline && !t->headers_done) nearer(*t->header_deadline);
      }

      if (!active_.empty()) {
        // curl shortens the wait to its own next time-out by itself.
        int wait_ms = 60 * 60 * 1000;
        if (next) {
          auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
          wait_ms = static_cast<int>(std::clamp<long long>(left_ms, 0, wait_ms));
        }
        curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
      }
      lock.lock();
    }
    // Closing with calls under way: hand them back rather than leave them waiting.
    std::vector<Transfer*> rest;
    rest.swap(incoming_);
    lock.unlock();
    for (Transfer* t : std::vector<Transfer*>(active_)) Finish(t, Transfer::End::kClosed, CURLE_OK);
    lock.lock();
    for (Transfer* t : rest) {
      t->end = Transfer::End::kClosed;
      t->finished = true;
      t->done.notify_all();
    }
  }

  const Settings settings_;
  Multi multi_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;                // guarded by mu_
  std::vector<Transfer*> incoming_;  // guarded by mu_
  std::vector<Transfer*> active_;    // transfer thread only
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Client> NewPlatformClient(const Settings& settings) {
  return std::make_unique<CurlClient>(settings);
}

}  // namespace velmora::http
