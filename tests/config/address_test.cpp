#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/url.h"

namespace velmora::config {
namespace {

const std::string kNotDashboard =
    " isn't the dashboard's address: give it like https://velmora.example.com";
const std::string kUserMessage = "the dashboard's address can't hold a name or password";
const std::string kHttpMessage =
    " is http, so the PC's token would cross the network unencrypted: use the dashboard's "
    "https address (or add --allow-http if you mean it)";
const std::string kNotApp = " isn't an address like http://127.0.0.1:11434 (or off)";

struct DashboardCase {
  std::string input;
  bool allow_http;
  std::string want;   // the address, when error is empty
  std::string error;  // the exact message
};

class DashboardTest : public ::testing::TestWithParam<DashboardCase> {};

TEST_P(DashboardTest, NormalisesOrRefuses) {
  const DashboardCase& c = GetParam();
  Result<std::string> got = Dashboard(c.input, c.allow_http);
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DashboardTest,
    ::testing::Values(
        // Scheme in lower case, path, query and fragment dropped, spaces trimmed.
        DashboardCase{"  HTTPS://192.168.1.20:8443/x?y#z \t", false, "https://192.168.1.20:8443",
                      ""},
        DashboardCase{"https://192.168.1.20:8443/some/page?x=1", false, "https://192.168.1.20:8443",
                      ""},
        DashboardCase{"\u00a0https://velmora.example.com/\u3000", false,
                      "https://velmora.example.com", ""},
        // The host stays as written.
        DashboardCase{"https://Velmora.Example.COM", false, "https://Velmora.Example.COM", ""},
        DashboardCase{"https://[::1]:8443/x", false, "https://[::1]:8443", ""},
        DashboardCase{"https://box:", false, "https://box:", ""},
        // Escapes in a host stand for bytes beyond ASCII and are decoded.
        DashboardCase{"https://caf%C3%A9.example", false, "https://café.example", ""},
        // The query and the fragment end the authority: these "@" hold no user.
        DashboardCase{"https://box?x@y", false, "https://box", ""},
        DashboardCase{"https://box#@evil", false, "https://box", ""},
        // No scheme: a bare host and port, a host alone.
        DashboardCase{"192.168.1.20:8443", false, "", "\"192.168.1.20:8443\"" + kNotDashboard},
        DashboardCase{"  localhost:8443 ", false, "", "\"localhost:8443\"" + kNotDashboard},
        DashboardCase{"velmora.example.com", false, "", "\"velmora.example.com\"" + kNotDashboard},
        DashboardCase{"//velmora.example.com", false, "",
                      "\"//velmora.example.com\"" + kNotDashboard},
        DashboardCase{"", false, "", "\"\"" + kNotDashboard},
        DashboardCase{"   ", true, "", "\"\"" + kNotDashboard},
        // Other schemes and no host.
        DashboardCase{"ftp://velmora.example.com", true, "",
                      "\"ftp://velmora.example.com\"" + kNotDashboard},
        DashboardCase{"https://", false, "", "\"https://\"" + kNotDashboard},
        DashboardCase{"https:", false, "", "\"https:\"" + kNotDashboard},
        DashboardCase{"https:///dashboard", false, "", "\"https:///dashboard\"" + kNotDashboard},
        DashboardCase{"https:/box", false, "", "\"https:/box\"" + kNotDashboard},
        DashboardCase{"://box", false, "", "\"://box\"" + kNotDashboard},
        // Addresses that don't parse.
        DashboardCase{"https://box:84x3", false, "", "\"https://box:84x3\"" + kNotDashboard},
        DashboardCase{"https://bo x", false, "", "\"https://bo x\"" + kNotDashboard},
        DashboardCase{"https://box%41", false, "", "\"https://box%41\"" + kNotDashboard},
        DashboardCase{"https://box/%zz", false, "", "\"https://box/%zz\"" + kNotDashboard},
        DashboardCase{"https://box/%4", false, "", "\"https://box/%4\"" + kNotDashboard},
        DashboardCase{"https://box/#%", false, "", "\"https://box/#%\"" + kNotDashboard},
        DashboardCase{"https://[::1:8443", false, "", "\"https://[::1:8443\"" + kNotDashboard},
        DashboardCase{"https://[::1]x", false, "", "\"https://[::1]x\"" + kNotDashboard},
        DashboardCase{"https://bo\tx", false, "", "\"https://bo\\tx\"" + kNotDashboard},
        DashboardCase{std::string("https://box/\x7f"), false, "",
                      "\"https://box/\\x7f\"" + kNotDashboard},
        DashboardCase{std::string("https://box/\0x", 14), false, "",
                      "\"https://box/\\x00x\"" + kNotDashboard},
        DashboardCase{"https://café.example/", false, "https://café.example", ""},
        // User information, with or without a name, before the http check.
        DashboardCase{"https://admin:secret@velmora.example.com", true, "", kUserMessage},
        DashboardCase{"https://@velmora.example.com", false, "", kUserMessage},
        DashboardCase{"https://:@velmora.example.com", false, "", kUserMessage},
        DashboardCase{"http://admin@10.0.0.5:3000", false, "", kUserMessage},
        DashboardCase{"https://a@b@velmora.example.com", false, "", kUserMessage},
        DashboardCase{"https://a%zz@velmora.example.com", false, "",
                      "\"https://a%zz@velmora.example.com\"" + kNotDashboard},
        DashboardCase{"https://a b@velmora.example.com", false, "",
                      "\"https://a b@velmora.example.com\"" + kNotDashboard},
        DashboardCase{"ftp://admin@velmora.example.com", false, "",
                      "\"ftp://admin@velmora.example.com\"" + kNotDashboard},
        // Plain http only when the user insists; the message names host and port.
        DashboardCase{"http://10.0.0.5:3000/x", false, "", "10.0.0.5:3000" + kHttpMessage},
        DashboardCase{"HTTP://dash.lan", false, "", "dash.lan" + kHttpMessage},
        DashboardCase{"http://10.0.0.5:3000/x", true, "http://10.0.0.5:3000", ""},
        // Hosts that would change on the next pass: a zone keeps its "%25", white
        // space beyond ASCII is refused.
        DashboardCase{"https://[fe80::1%25eth0]:8443/x", false, "https://[fe80::1%25eth0]:8443",
                      ""},
        DashboardCase{"https://[fe80::1%eth0]:8443", false, "https://[fe80::1%25eth0]:8443", ""},
        DashboardCase{"https://a%25b", false, "https://a%25b", ""},
        DashboardCase{"https://box%C2%A0", false, "", "\"https://box%C2%A0\"" + kNotDashboard},
        DashboardCase{"https://box%C2%85:8443", false, "",
                      "\"https://box%C2%85:8443\"" + kNotDashboard},
        DashboardCase{"https://box\u00a0.lan", false, "",
                      "\"https://box\\u00a0.lan\"" + kNotDashboard}));

// What Dashboard gives is what it gives again.
TEST_P(DashboardTest, GivesWhatReadsBackUnchanged) {
  const DashboardCase& c = GetParam();
  Result<std::string> got = Dashboard(c.input, true);
  if (!got) return;
  Result<std::string> again = Dashboard(*got, true);
  ASSERT_TRUE(again.has_value()) << *got << ": " << again.error().Text();
  EXPECT_EQ(*again, *got);
}

struct AppCase {
  std::string input;
  std::string want;
  bool ok;
};

class AppTest : public ::testing::TestWithParam<AppCase> {};

TEST_P(AppTest, NormalisesOrRefuses) {
  const AppCase& c = GetParam();
  Result<std::string> got = App(c.input);
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Text(), c.want + kNotApp);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppTest,
    ::testing::Values(
        // Off.
        AppCase{"", "", true}, AppCase{"off", "", true}, AppCase{"  off \t", "", true},
        AppCase{" \n ", "", true},
        // Only "off" in lower case is off.
        AppCase{"OFF", "\"OFF\"", false}, AppCase{"Off", "\"Off\"", false},
        AppCase{" off-ish ", "\"off-ish\"", false},
        // Trailing slashes go, the decoded path stays, query and fragment go.
        AppCase{"http://127.0.0.1:11434///", "http://127.0.0.1:11434", true},
        AppCase{"http://127.0.0.1:8188/", "http://127.0.0.1:8188", true},
        AppCase{"http://192.168.1.30:11434/ollama/", "http://192.168.1.30:11434/ollama", true},
        AppCase{"HTTP://127.0.0.1:11434?x=1#top", "http://127.0.0.1:11434", true},
        AppCase{"https://box.lan/a%20b/c%2F/", "https://box.lan/a%20b/c", true},
        // Escapes that must stay escaped are escaped again.
        AppCase{"http://127.0.0.1:8188/comfy%3Fx/", "http://127.0.0.1:8188/comfy%3Fx", true},
        AppCase{"http://127.0.0.1:8188/a%23b", "http://127.0.0.1:8188/a%23b", true},
        AppCase{"http://127.0.0.1:8188/a%0Ab%25c%5C", "http://127.0.0.1:8188/a%0Ab%25c%5C", true},
        AppCase{"http://127.0.0.1:8188/a b", "http://127.0.0.1:8188/a%20b", true},
        AppCase{"http://127.0.0.1:8188/caf%c3%a9/é", "http://127.0.0.1:8188/caf%C3%A9/%C3%A9",
                true},
        AppCase{"http://127.0.0.1:8188/~a-b_c.d!$&'()*+,;=:@",
                "http://127.0.0.1:8188/~a-b_c.d!$&'()*+,;=:@", true},
        AppCase{"http://[fe80::1%25eth0]:11434/", "http://[fe80::1%25eth0]:11434", true},
        // A zone after a bare "%", as earlier versions stored it.
        AppCase{"http://[fe80::1%eth0]:11434", "http://[fe80::1%25eth0]:11434", true},
        AppCase{"http://box%C2%A0:11434", "\"http://box%C2%A0:11434\"", false},
        AppCase{"http://box\u0085.lan", "\"http://box\\u0085.lan\"", false},
        AppCase{"http://[fe80::1%25a%20b]", "\"http://[fe80::1%25a%20b]\"", false},
        AppCase{"  http://[::1]:11434  ", "http://[::1]:11434", true},
        AppCase{"http://localhost:11434", "http://localhost:11434", true},
        // Refused.
        AppCase{"ftp://127.0.0.1:21", "\"ftp://127.0.0.1:21\"", false},
        AppCase{"127.0.0.1:11434", "\"127.0.0.1:11434\"", false},
        AppCase{"localhost:11434", "\"localhost:11434\"", false},
        AppCase{"http://", "\"http://\"", false},
        AppCase{"http:///ollama", "\"http:///ollama\"", false},
        AppCase{"http://user@127.0.0.1:11434", "\"http://user@127.0.0.1:11434\"", false},
        AppCase{"http://@127.0.0.1:11434", "\"http://@127.0.0.1:11434\"", false},
        AppCase{"http://127.0.0.1:11434/%zz", "\"http://127.0.0.1:11434/%zz\"", false},
        AppCase{"http://127.0.0.1:port", "\"http://127.0.0.1:port\"", false},
        AppCase{"ftp://a\"b\\", "\"ftp://a\\\"b\\\\\"", false}));

// What App gives is what it gives again, and usable as a request's base.
TEST_P(AppTest, GivesWhatReadsBackUnchanged) {
  const AppCase& c = GetParam();
  Result<std::string> got = App(c.input);
  if (!got || got->empty()) return;
  Result<std::string> again = App(*got);
  ASSERT_TRUE(again.has_value()) << *got << ": " << again.error().Text();
  EXPECT_EQ(*again, *got);
  for (char ch : *got) {
    EXPECT_GT(static_cast<unsigned char>(ch), 0x20) << *got;
    EXPECT_NE(ch, '?') << *got;
    EXPECT_NE(ch, '#') << *got;
  }
}

// Go's reader gives these parts; the address checks rely on them.
TEST(ParseUrl, SplitsTheParts) {
  Result<Url> u = ParseUrl("HtTpS://us%41r:p%40ss@[fe80::1%25eth0]:8443/a%2Fb/?q=%zz#frag");
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->host, "[fe80::1%eth0]:8443");
  EXPECT_EQ(u->path, "/a/b/");

  Result<Url> opaque = ParseUrl("mailto:someone@example.com");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->scheme, "mailto");
  EXPECT_EQ(opaque->host, "");
  EXPECT_FALSE(opaque->has_user);
}

}  // namespace
}  // namespace velmora::config
