#pragma once

// What went wrong with a TLS connection, and above all with the server's
// certificate, in one set of words for both builds: the same fault reads the same
// from WinHTTP and from libcurl. The backends' own numbers (WinHTTP's error codes
// and secure-failure flags, OpenSSL's verify results) are mapped here as plain
// values, so both mappings are tested on both builds; each backend checks the
// values against its own headers. Not for use outside src/http.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::http::tls {

enum class Problem {
  kUntrusted,            // not from an authority the system trusts (self-signed, unknown CA)
  kOtherName,            // issued for another name or address
  kExpired,              // outside its validity dates
  kRevoked,              // revoked by its issuer
  kRevocationUnchecked,  // its revocation status couldn't be learnt
  kInvalid,              // malformed, or its signature doesn't verify
  kWrongUsage,           // not issued for a TLS server
  kRefused,              // refused, without a reason the backend names
  kChannel,              // the TLS connection failed, certificate or not
};

// The one text of each problem, e.g. "the server's certificate has expired or
// isn't valid yet".
std::string_view Words(Problem problem);

// WinHTTP's values, as winhttp.h defines them.
namespace winhttp {
// WINHTTP_CALLBACK_STATUS_FLAG_*: what WINHTTP_CALLBACK_STATUS_SECURE_FAILURE reports.
inline constexpr std::uint32_t kCertRevFailed = 0x00000001;
inline constexpr std::uint32_t kInvalidCert = 0x00000002;
inline constexpr std::uint32_t kCertRevoked = 0x00000004;
inline constexpr std::uint32_t kInvalidCa = 0x00000008;
inline constexpr std::uint32_t kCertCnInvalid = 0x00000010;
inline constexpr std::uint32_t kCertDateInvalid = 0x00000020;
inline constexpr std::uint32_t kCertWrongUsage = 0x00000040;
inline constexpr std::uint32_t kSecurityChannelError = 0x80000000;
// ERROR_WINHTTP_*: the codes of a failed TLS connection.
inline constexpr std::uint32_t kErrorCertDateInvalid = 12037;
inline constexpr std::uint32_t kErrorCertCnInvalid = 12038;
inline constexpr std::uint32_t kErrorInvalidCa = 12045;
inline constexpr std::uint32_t kErrorCertRevFailed = 12057;
inline constexpr std::uint32_t kErrorChannelError = 12157;
inline constexpr std::uint32_t kErrorInvalidCert = 12169;
inline constexpr std::uint32_t kErrorCertRevoked = 12170;
inline constexpr std::uint32_t kErrorSecureFailure = 12175;
inline constexpr std::uint32_t kErrorCertWrongUsage = 12179;
}  // namespace winhttp

// OpenSSL's verify results (X509_V_*), as x509_vfy.h defines them.
namespace openssl {
inline constexpr long kOk = 0;
inline constexpr long kUnspecified = 1;
inline constexpr long kUnableToGetIssuerCert = 2;
inline constexpr long kUnableToGetCrl = 3;
inline constexpr long kUnableToDecryptCertSignature = 4;
inline constexpr long kUnableToDecodeIssuerPublicKey = 6;
inline constexpr long kCertSignatureFailure = 7;
inline constexpr long kCertNotYetValid = 9;
inline constexpr long kCertHasExpired = 10;
inline constexpr long kErrorInCertNotBeforeField = 13;
inline constexpr long kErrorInCertNotAfterField = 14;
inline constexpr long kDepthZeroSelfSignedCert = 18;
inline constexpr long kSelfSignedCertInChain = 19;
inline constexpr long kUnableToGetIssuerCertLocally = 20;
inline constexpr long kUnableToVerifyLeafSignature = 21;
inline constexpr long kCertRevoked = 23;
inline constexpr long kInvalidPurpose = 26;
inline constexpr long kCertUntrusted = 27;
inline constexpr long kCertRejected = 28;
inline constexpr long kHostnameMismatch = 62;
inline constexpr long kIpAddressMismatch = 64;
}  // namespace openssl

// The words of a WinHTTP failure about TLS: each problem the secure-failure flags
// name, in the order of Problem and joined by "; ", else the code's own problem;
// empty for a code that isn't about TLS. Flags WinHTTP may add later are ignored.
std::string WinHttpWords(std::uint32_t code, std::uint32_t secure_flags);

// The problem that an OpenSSL verify result (libcurl's CURLINFO_SSL_VERIFYRESULT
// of a failed verification) names; kRefused for one not listed. libcurl checks
// the name itself once the chain has verified, and records the chain's result
// only after that check passed; until then the result reads kUnspecified (its
// starting value), so kUnspecified and kOk are the name's: kOtherName.
Problem FromOpenSsl(long verify_result);

}  // namespace velmora::http::tls
