/*
 * Turns the TLS failures of WinHTTP and OpenSSL into one shared set of problems, each with a fixed
 * sentence. WinHttpWords goes from an error code and its flag bits straight to text, while
 * FromOpenSsl stops at the Problem, whose sentence Words supplies. Both look their input up in
 * constant tables, so support for another code means another row.
 */
#include "http/tls_errors.h"

namespace velmora::http::tls {

std::string_view Words(Problem problem) {
  // Without a default label, compilers can warn about an enumerator that has no sentence. The
  // return after the switch serves values outside the enumeration. The views refer to string
  // literals and so stay valid for the whole run.
  switch (problem) {
    case Problem::kUntrusted:
      return "the server's certificate isn't from an authority this PC trusts";
    case Problem::kOtherName:
      return "the server's certificate is for another name";
    case Problem::kExpired:
      return "the server's certificate has expired or isn't valid yet";
    case Problem::kRevoked:
      return "the server's certificate has been revoked";
    case Problem::kRevocationUnchecked:
      return "the server's certificate couldn't be checked for revocation";
    case Problem::kInvalid:
      return "the server's certificate is invalid";
    case Problem::kWrongUsage:
      return "the server's certificate isn't meant for a server";
    case Problem::kRefused:
      return "the server's certificate was refused";
    case Problem::kChannel:
      return "the TLS connection failed";
  }
  return "the TLS connection failed";
}

std::string WinHttpWords(std::uint32_t code, std::uint32_t secure_flags) {
  struct Code {
    std::uint32_t code;
    Problem problem;
  };
  // This table has two uses: it decides which codes get words at all, and it supplies the sentence
  // when no flag explains the failure.
  static constexpr Code kCodes[] = {
      {winhttp::kErrorCertDateInvalid, Problem::kExpired},
      {winhttp::kErrorCertCnInvalid, Problem::kOtherName},
      {winhttp::kErrorInvalidCa, Problem::kUntrusted},
      {winhttp::kErrorCertRevFailed, Problem::kRevocationUnchecked},
      {winhttp::kErrorChannelError, Problem::kChannel},
      {winhttp::kErrorInvalidCert, Problem::kInvalid},
      {winhttp::kErrorCertRevoked, Problem::kRevoked},
      {winhttp::kErrorSecureFailure, Problem::kRefused},
      {winhttp::kErrorCertWrongUsage, Problem::kWrongUsage},
  };
  // In the order of Problem, so several read the same way each time.
  struct Flag {
    std::uint32_t bit;
    Problem problem;
  };
  static constexpr Flag kFlags[] = {
      {winhttp::kInvalidCa, Problem::kUntrusted},
      {winhttp::kCertCnInvalid, Problem::kOtherName},
      {winhttp::kCertDateInvalid, Problem::kExpired},
      {winhttp::kCertRevoked, Problem::kRevoked},
      {winhttp::kCertRevFailed, Problem::kRevocationUnchecked},
      {winhttp::kInvalidCert, Problem::kInvalid},
      {winhttp::kCertWrongUsage, Problem::kWrongUsage},
      {winhttp::kSecurityChannelError, Problem::kChannel},
  };
  const Code* known = nullptr;
  for (const Code& c : kCodes) {
    if (c.code == code) known = &c;
  }
  // An empty string means the code isn't in the table. The flags aren't looked at then, even when
  // some are set.
  if (known == nullptr) return {};
  std::string out;
  // Several bits can be set at once, and each known one adds its sentence. With kCertRevoked and
  // kInvalidCa the text is the untrusted sentence, "; ", then the revoked one, as the table's
  // order decides.
  for (const Flag& f : kFlags) {
    if ((secure_flags & f.bit) == 0) continue;
    if (!out.empty()) out += "; ";
    out += Words(f.problem);
  }
  // No known bit was set, so the code alone decides: kErrorSecureFailure gives "the server's
  // certificate was refused".
  if (out.empty()) out = Words(known->problem);
  return out;
}

Problem FromOpenSsl(long verify_result) {
  using namespace openssl;
  struct Result {
    long result;
    Problem problem;
  };
  // kOk means that the chain itself passed, so a failure that comes with it is put down to the
  // name. The result therefore makes sense only after a failed connection; kOk from a good one
  // would give kOtherName as well.
  static constexpr Result kResults[] = {
      {kOk, Problem::kOtherName},
      {kUnspecified, Problem::kOtherName},
      {kHostnameMismatch, Problem::kOtherName},
      {kIpAddressMismatch, Problem::kOtherName},
      {kUnableToGetIssuerCert, Problem::kUntrusted},
      {kDepthZeroSelfSignedCert, Problem::kUntrusted},
      {kSelfSignedCertInChain, Problem::kUntrusted},
      {kUnableToGetIssuerCertLocally, Problem::kUntrusted},
      {kUnableToVerifyLeafSignature, Problem::kUntrusted},
      {kCertUntrusted, Problem::kUntrusted},
      {kCertRejected, Problem::kUntrusted},
      {kCertNotYetValid, Problem::kExpired},
      {kCertHasExpired, Problem::kExpired},
      {kCertRevoked, Problem::kRevoked},
      {kUnableToGetCrl, Problem::kRevocationUnchecked},
      {kUnableToDecryptCertSignature, Problem::kInvalid},
      {kUnableToDecodeIssuerPublicKey, Problem::kInvalid},
      {kCertSignatureFailure, Problem::kInvalid},
      {kErrorInCertNotBeforeField, Problem::kInvalid},
      {kErrorInCertNotAfterField, Problem::kInvalid},
      {kInvalidPurpose, Problem::kWrongUsage},
  };
  for (const Result& r : kResults) {
    if (r.result == verify_result) return r.problem;
  }
  // A result without a row is still reported as a refusal, with no particular cause claimed.
  return Problem::kRefused;
}

}  // namespace velmora::http::tls
