#include "http/tls_errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace velmora::http::tls {
namespace {

constexpr const char* kUntrusted =
    "the server's certificate isn't from an authority this PC trusts";
constexpr const char* kOtherName = "the server's certificate is for another name";
constexpr const char* kExpired = "the server's certificate has expired or isn't valid yet";
constexpr const char* kRevoked = "the server's certificate has been revoked";
constexpr const char* kUnchecked = "the server's certificate couldn't be checked for revocation";
constexpr const char* kInvalid = "the server's certificate is invalid";
constexpr const char* kWrongUsage = "the server's certificate isn't meant for a server";
constexpr const char* kRefused = "the server's certificate was refused";
constexpr const char* kChannel = "the TLS connection failed";

// Each problem has words of its own: a user can tell the faults apart.
TEST(TlsErrors, EachProblemHasItsOwnWords) {
  const std::pair<Problem, const char*> all[] = {
      {Problem::kUntrusted, kUntrusted},
      {Problem::kOtherName, kOtherName},
      {Problem::kExpired, kExpired},
      {Problem::kRevoked, kRevoked},
      {Problem::kRevocationUnchecked, kUnchecked},
      {Problem::kInvalid, kInvalid},
      {Problem::kWrongUsage, kWrongUsage},
      {Problem::kRefused, kRefused},
      {Problem::kChannel, kChannel},
  };
  std::set<std::string> seen;
  for (const auto& [problem, words] : all) {
    EXPECT_EQ(Words(problem), words);
    seen.emplace(Words(problem));
  }
  EXPECT_EQ(seen.size(), std::size(all));
}

// The secure-failure callback's flags: each on its own under the code that comes
// with them on Windows (12175), or with Wine's channel error.
TEST(TlsErrors, WinHttpFlagsNameTheProblem) {
  struct Case {
    std::uint32_t flags;
    const char* words;
  };
  const Case cases[] = {
      {0x00000001, kUnchecked},   // CERT_REV_FAILED
      {0x00000002, kInvalid},     // INVALID_CERT
      {0x00000004, kRevoked},     // CERT_REVOKED
      {0x00000008, kUntrusted},   // INVALID_CA
      {0x00000010, kOtherName},   // CERT_CN_INVALID
      {0x00000020, kExpired},     // CERT_DATE_INVALID
      {0x00000040, kWrongUsage},  // CERT_WRONG_USAGE
      {0x80000000, kChannel},     // SECURITY_CHANNEL_ERROR
  };
  for (std::uint32_t code : {12175u, 12157u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << code << " flags " << std::hex << c.flags);
      EXPECT_EQ(WinHttpWords(code, c.flags), c.words);
    }
  }
}

TEST(TlsErrors, SeveralWinHttpFlagsReadInOneOrder) {
  // A self-signed certificate for another name that has expired.
  EXPECT_EQ(WinHttpWords(12175, 0x20 | 0x10 | 0x08),
            std::string(kUntrusted) + "; " + kOtherName + "; " + kExpired);
  EXPECT_EQ(WinHttpWords(12175, 0x80000000 | 0x01), std::string(kUnchecked) + "; " + kChannel);
  // A bit WinHTTP may add later is passed over; with no known one the code speaks.
  EXPECT_EQ(WinHttpWords(12175, 0x00000100 | 0x20), kExpired);
  EXPECT_EQ(WinHttpWords(12175, 0x00000100), kRefused);
}

// Without flags (Wine gives none) the code alone says what it can.
TEST(TlsErrors, WinHttpCodesWithoutFlags) {
  struct Case {
    std::uint32_t code;
    const char* words;
  };
  const Case cases[] = {
      {12037, kExpired},     // SECURE_CERT_DATE_INVALID
      {12038, kOtherName},   // SECURE_CERT_CN_INVALID
      {12045, kUntrusted},   // SECURE_INVALID_CA
      {12057, kUnchecked},   // SECURE_CERT_REV_FAILED
      {12157, kChannel},     // SECURE_CHANNEL_ERROR
      {12169, kInvalid},     // SECURE_INVALID_CERT
      {12170, kRevoked},     // SECURE_CERT_REVOKED
      {12175, kRefused},     // SECURE_FAILURE
      {12179, kWrongUsage},  // SECURE_CERT_WRONG_USAGE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(WinHttpWords(c.code, 0), c.words);
  }
}

// Other failures keep their own words, flags or not: no time-out or refused
// connection reads as a certificate problem.
TEST(TlsErrors, OtherWinHttpCodesAreNotTls) {
  for (std::uint32_t code : {0u, 12002u, 12007u, 12029u, 12030u, 12044u, 12152u, 12188u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(WinHttpWords(code, 0), "");
    EXPECT_EQ(WinHttpWords(code, 0x20), "");
  }
}

TEST(TlsErrors, OpenSslVerifyResults) {
  struct Case {
    long result;
    Problem problem;
  };
  const Case cases[] = {
      {0, Problem::kOtherName},            // the chain verified: curl's own name check
      {1, Problem::kOtherName},            // curl's starting value: its name check failed first
      {62, Problem::kOtherName},           // HOSTNAME_MISMATCH
      {64, Problem::kOtherName},           // IP_ADDRESS_MISMATCH
      {18, Problem::kUntrusted},           // DEPTH_ZERO_SELF_SIGNED_CERT
      {19, Problem::kUntrusted},           // SELF_SIGNED_CERT_IN_CHAIN
      {20, Problem::kUntrusted},           // UNABLE_TO_GET_ISSUER_CERT_LOCALLY
      {2, Problem::kUntrusted},            // UNABLE_TO_GET_ISSUER_CERT
      {21, Problem::kUntrusted},           // UNABLE_TO_VERIFY_LEAF_SIGNATURE
      {27, Problem::kUntrusted},           // CERT_UNTRUSTED
      {28, Problem::kUntrusted},           // CERT_REJECTED
      {9, Problem::kExpired},              // CERT_NOT_YET_VALID
      {10, Problem::kExpired},             // CERT_HAS_EXPIRED
      {23, Problem::kRevoked},             // CERT_REVOKED
      {3, Problem::kRevocationUnchecked},  // UNABLE_TO_GET_CRL
      {7, Problem::kInvalid},              // CERT_SIGNATURE_FAILURE
      {4, Problem::kInvalid},              // UNABLE_TO_DECRYPT_CERT_SIGNATURE
      {6, Problem::kInvalid},              // UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY
      {13, Problem::kInvalid},             // ERROR_IN_CERT_NOT_BEFORE_FIELD
      {14, Problem::kInvalid},             // ERROR_IN_CERT_NOT_AFTER_FIELD
      {26, Problem::kWrongUsage},          // INVALID_PURPOSE
      {22, Problem::kRefused},             // CERT_CHAIN_TOO_LONG: none of the above
      {-1, Problem::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(FromOpenSsl(c.result), c.problem);
  }
}

// Where both builds see the same fault, they say the same words.
TEST(TlsErrors, BothBuildsShareTheWords) {
  EXPECT_EQ(WinHttpWords(12175, 0x20), Words(FromOpenSsl(10)));
  EXPECT_EQ(WinHttpWords(12175, 0x10), Words(FromOpenSsl(1)));
  EXPECT_EQ(WinHttpWords(12175, 0x08), Words(FromOpenSsl(18)));
  EXPECT_EQ(WinHttpWords(12175, 0x08), Words(FromOpenSsl(20)));
  EXPECT_EQ(WinHttpWords(12175, 0x04), Words(FromOpenSsl(23)));
  EXPECT_EQ(WinHttpWords(12175, 0x40), Words(FromOpenSsl(26)));
}

}  // namespace
}  // namespace velmora::http::tls
