/*
 * Sends pairing and report calls to the dashboard as JSON POSTs and turns each answer into a
 * record or an Error. Pair and Report both go through Post, which checks the body size, sends the
 * request and sorts the answer by status: 3xx is refused, 200 goes to the caller's decode
 * function, and the rest becomes a DashboardError. Text taken from an answer passes through Shown
 * before it enters an error, which masks the token. The calls are const and keep their working
 * state in locals.
 */
#include "dashboard/client.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/text.h"
#include "http/wire.h"
#include "json/bind.h"

namespace velmora::dashboard {

namespace {

// Bounds both the request body and what is kept of the answer; a body of exactly 65536 bytes still
// goes out.
constexpr std::size_t kMaxBody = 65536;
// What of the dashboard's own words a failure shows: enough to read, not a page.
constexpr std::size_t kMaxShown = 300;  // bytes of one text
constexpr std::size_t kMaxIssues = 8;
constexpr std::string_view kMasked = "***";

constexpr std::string_view kNotDashboard =
    "that address answered, but not as the dashboard: is it the right one?";
constexpr std::string_view kNoToken = "the dashboard didn't send a token";

// The JSON expected with a failing status. These texts are still raw, so they must go through
// Shown before they enter an error.
struct ErrorBody {
  std::string Message;
  std::vector<std::string> Issues;
};

void Bind(json::Fields& f, ErrorBody* r) { f.Add("error", &r->Message).Add("issues", &r->Issues); }

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The token as it stands in a URL or a form.
std::string PercentEncoded(std::string_view token) {
  // The digits must be upper case, because At raises only the searched text's digits: "+" is
  // encoded as "%2B" and so also matches "%2b".
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : token) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Whether s at i starts with needle. With hex_fold, the two digits after each
// "%" of needle match in either case (the percent-encoded token).
bool At(std::string_view s, std::size_t i, std::string_view needle, bool hex_fold) {
  // Needs i <= s.size(), or the unsigned subtraction wraps round.
  if (s.size() - i < needle.size()) return false;
  for (std::size_t k = 0; k < needle.size(); ++k) {
    char a = s[i + k], b = needle[k];
    // True for the one or two places after a "%". Letters elsewhere in the token keep their case,
    // since they are significant there.
    if (hex_fold && k >= 1 && (needle[k - 1] == '%' || (k >= 2 && needle[k - 2] == '%'))) {
      a = static_cast<char>(std::toupper(static_cast<unsigned char>(a)));
    }
    if (a != b) return false;
  }
  return true;
}

// An empty needle counts as found, so callers must rule out an empty token first.
bool Holds(std::string_view s, std::string_view needle, bool hex_fold) {
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (At(s, i, needle, hex_fold)) return true;
  }
  return false;
}

// A text of the dashboard's as a failure may show it: every occurrence of the
// token, plain or percent-encoded (hex digits in either case), masked; control
// characters escaped, so it can't forge a log line or drive the terminal; cut to
// kMaxShown bytes on a character boundary.
std::string Shown(std::string_view outside, std::string_view token) {
  std::string masked(outside);
  if (!token.empty()) {
    const std::string encoded = PercentEncoded(token);
    std::vector<bool> hidden(outside.size(), false);
    auto mark = [&](std::string_view needle, bool hex_fold) {
      // Moves on by one byte, not by the needle's length, so overlapping occurrences are all
      // hidden: "aa" in "aaa" hides all three bytes.
      for (std::size_t i = 0; i + needle.size() <= outside.size(); ++i) {
        if (At(outside, i, needle, hex_fold)) {
          std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(i), needle.size(), true);
        }
      }
    };
    mark(token, false);
    // Both searches run on the original text and share one set of flags, so neither can be thrown
    // off by a mask the other put in.
    if (encoded != token) mark(encoded, true);
    masked.clear();
    for (std::size_t i = 0; i < outside.size(); ++i) {
      // A run of hidden bytes gives one mask, however long it is, so the token's length doesn't
      // show.
      if (!hidden[i]) {
        masked += outside[i];
      } else if (i == 0 || !hidden[i - 1]) {
        masked += kMasked;
      }
    }
    // A token made of the mask's own characters could form again around it.
    if (Holds(masked, token, false) || Holds(masked, encoded, true)) masked = kMasked;
  }
  // Masking has to come before escaping and cutting: either could alter or split a token so that
  // the search no longer finds it.
  std::string shown = text::EscapeControls(masked);
  if (shown.size() > kMaxShown) {
    // shown[cut] is the first byte to go. While it is a UTF-8 continuation byte the cut moves
    // back, so no character is split; the ellipsis then comes on top of the limit.
    std::size_t cut = kMaxShown;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    shown += "…";
  }
  return shown;
}

velmora::Error MakeStatusError(int status, const ErrorBody& body, std::string_view token) {
  DashboardError e;
  e.Status = status;
  e.Message = Shown(body.Message, token);
  for (const std::string& issue : body.Issues) {
    // A ninth issue is replaced by an ellipsis and ends the list, so the vector holds at most nine
    // entries.
    if (e.Issues.size() == kMaxIssues) {
      e.Issues.emplace_back("…");
      break;
    }
    e.Issues.push_back(Shown(issue, token));
  }
  // The text has to be built before e is moved from.
  std::string text = e.Text();
  return velmora::Error::WithDetail(std::move(text), std::move(e));
}

}  // namespace

// How the dashboard's answers map to the records.
void Bind(json::Fields& f, PairResponse* r) {
  f.Add("token", &r->Token)
      .Add("name", &r->Name)
      .Add("reportPath", &r->ReportPath)
      .Add("intervalSeconds", &r->IntervalSeconds);
}

void Bind(json::Fields& f, ReportResponse* r) {
  f.Add("ok", &r->OK).Add("intervalSeconds", &r->IntervalSeconds);
}

// Joins the issues with "; ", as in "the dashboard answered 400: bad report (a; b)".
std::string DashboardError::Text() const {
  std::string what = Message.empty() ? std::string(http::wire::ReasonPhrase(Status)) : Message;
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
  const DashboardError* e = err.As<DashboardError>();
  return e ? e->Status : 0;
}

Client::Client(std::string base, std::string user_agent, std::unique_ptr<http::Client> transport)
    : base_(std::move(base)), user_agent_(std::move(user_agent)), http_(std::move(transport)) {}

// The total limit covers the whole call, so connecting and waiting for headers share call_limit
// rather than each adding to it.
std::unique_ptr<Client> Client::New(std::string_view address, std::string_view version,
                                    std::chrono::milliseconds call_limit) {
  http::Settings s;
  s.connect_timeout = call_limit;
  s.header_timeout = call_limit;
  s.total_timeout = call_limit;
  s.proxy = http::Proxy::kFromEnvironment;
  return New(address, version, http::NewPlatformClient(s));
}

std::unique_ptr<Client> Client::New(std::string_view address, std::string_view version,
                                    std::unique_ptr<http::Client> transport) {
  // Post appends paths that begin with a slash, so one left here would double it.
  std::string base(address);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::unique_ptr<Client>(
      new Client(std::move(base), "velmora-agent/" + std::string(version), std::move(transport)));
}

// An empty Error means success, and only then has decode accepted the body. decode runs before
// Post returns, so it may capture the caller's locals by reference.
velmora::Error Client::Post(const Context& ctx, std::string_view path, std::string_view token,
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
  // Pair passes an empty token, as it has none yet, and so sends no Authorization header.
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  req.body = std::move(body);
  req.max_body = kMaxBody;
  req.max_other_body = kMaxBody;

  auto answer = http_->Do(ctx, req);
  if (!answer) return answer.error();

  // A redirect is reported, not followed. Its Location goes through Shown because it may repeat
  // the token.
  if (answer->status >= 300 && answer->status <= 399) {
    return velmora::Error("the dashboard sent the agent to " +
                          Shown(answer->HeaderValue("Location"), token) +
                          ": pair it with that address instead");
  }
  if (answer->status == 200) {
    // Only the first 64 KiB were read: an answer cut inside its JSON doesn't parse.
    if (!decode(json::Value{answer->body})) return velmora::Error(std::string(kNotDashboard));
    return {};
  }
  ErrorBody eb;
  // A body that isn't the expected JSON still gives a status error. Resetting eb drops half-filled
  // fields, and Text then falls back on the reason phrase.
  if (!json::Decode(json::Value{answer->body}, &eb)) eb = ErrorBody{};
  return MakeStatusError(answer->status, eb, token);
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
  velmora::Error err = Post(ctx, "/api/agents/pair", "", w.Take(),
                            [&r](const json::Value& v) { return json::Decode(v, &r); });
  if (err) return Fail(err);
  // An answer can decode and still carry no token; without one the pairing is useless, so it
  // counts as a failure.
  if (r.Token.empty()) return Fail(std::string(kNoToken));
  return r;
}

// Success means that a 200 answer was decoded. OK is handed back as received, so the caller has to
// look at it.
Result<ReportResponse> Client::Report(const Context& ctx, std::string_view token,
                                      const report::Report& r) const {
  ReportResponse out;
  velmora::Error err = Post(ctx, "/api/agents/report", token, report::ToJSON(r),
                            [&out](const json::Value& v) { return json::Decode(v, &out); });
  if (err) return Fail(std::move(err));
  return out;
}

}  // namespace velmora::dashboard
