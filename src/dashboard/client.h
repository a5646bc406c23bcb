#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "json/json.h"
#include "report/report.h"

namespace velmora::dashboard {

// How long one call may take at most, connecting and reading the answer included.
inline constexpr std::chrono::milliseconds kCallLimit{10000};

// The failure for an answer whose status is neither 200 nor a redirect. Found in
// any failure with Status() (or velmora::Error::As<dashboard::DashboardError>()).
// The dashboard's texts are kept as they may be shown: the token masked, control
// characters escaped, each cut to a few hundred bytes and at most eight issues.
struct DashboardError : ErrorDetail {
  int Status = 0;
  std::string Message;              // the body's "error", "" when none
  std::vector<std::string> Issues;  // the body's "issues"
  // "the dashboard answered %d: %s", with the reason phrase when Message is empty
  // and the issues in parentheses.
  std::string Text() const;
};

// The dashboard's HTTP status inside err (looking through wrapping), or 0.
int Status(const velmora::Error& err);

struct PairResponse {
  std::string Token;
  std::string Name;
  std::string ReportPath;
  std::int64_t IntervalSeconds = 0;
};

struct ReportResponse {
  bool OK = false;
  std::int64_t IntervalSeconds = 0;  // 0 when the dashboard names none
};

// The agent's only way to talk to the dashboard. Not changed after New; safe to
// share between threads.
class Client {
 public:
  // The dashboard at address (trailing slashes removed), with a platform HTTPS
  // client: call_limit per call, redirects not followed, proxy from the
  // environment, certificates verified against the system's roots.
  static std::unique_ptr<Client> New(std::string_view address, std::string_view version,
                                     std::chrono::milliseconds call_limit = kCallLimit);
  // The same over a given transport (tests).
  static std::unique_ptr<Client> New(std::string_view address, std::string_view version,
                                     std::unique_ptr<http::Client> transport);

  const std::string& Base() const { return base_; }

  // Trades a pairing code for the PC's token and name.
  [[nodiscard]] Result<PairResponse> Pair(const Context& ctx, std::string_view code,
                                          std::string_view hostname,
                                          std::string_view version) const;
  // Delivers one bounded report and gives the dashboard's answer to it.
  [[nodiscard]] Result<ReportResponse> Report(const Context& ctx, std::string_view token,
                                              const report::Report& r) const;

 private:
  Client(std::string base, std::string user_agent, std::unique_ptr<http::Client> transport);
  [[nodiscard]] velmora::Error Post(const Context& ctx, std::string_view path,
                                    std::string_view token, std::string body,
                                    const std::function<bool(const json::Value&)>& decode) const;

  std::string base_;
  std::string user_agent_;
  std::unique_ptr<http::Client> http_;
};

}  // namespace velmora::dashboard
