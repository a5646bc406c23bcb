#include "config/protect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::config {
namespace {

// A plain SHA-1 after FIPS 180-4, independent of the platform's, to check the
// derivation of service SIDs against.
Digest ReferenceSha1(const std::vector<std::uint8_t>& message) {
  auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::vector<std::uint8_t> m = message;
  const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(bits >> (i * 8)));
  for (std::size_t block = 0; block < m.size(); block += 64) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      const std::uint8_t* p = &m[block + static_cast<std::size_t>(t) * 4];
      w[t] = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
             static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    }
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      std::uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      std::uint32_t temp = rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  Digest out{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) {
      out[static_cast<std::size_t>(i * 4 + j)] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    }
  }
  return out;
}

std::string Hex(const Digest& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Sha1, KnownAnswers) {
  struct Vector {
    std::vector<std::uint8_t> message;
    const char* digest;
  };
  const Vector vectors[] = {
      {Bytes(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Bytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::vector<std::uint8_t>(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(Hex(ReferenceSha1(v.message)), v.digest) << "reference, " << v.message.size();
    EXPECT_EQ(Hex(Sha1(v.message)), v.digest) << "platform, " << v.message.size();
  }
}

TEST(ServiceSID, DigestToText) {
  Digest zeros{};
  EXPECT_EQ(SidFromDigest(zeros), "S-1-5-80-0-0-0-0-0");
  Digest ones;
  ones.fill(0xFF);
  EXPECT_EQ(SidFromDigest(ones), "S-1-5-80-4294967295-4294967295-4294967295-4294967295-4294967295");
  // Each number is little-endian, in digest order.
  const Digest mixed{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(SidFromDigest(mixed), "S-1-5-80-1-256-65536-16777216-305419896");
}

// The SID of a name by the published rule, computed here from the reference SHA-1.
std::string ExpectedSid(std::u16string_view upper) {
  std::vector<std::uint8_t> bytes;
  for (char16_t u : upper) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  Digest d = ReferenceSha1(bytes);
  std::string sid = "S-1-5-80";
  for (std::size_t i = 0; i < 20; i += 4) {
    std::uint32_t n = d[i] | static_cast<std::uint32_t>(d[i + 1]) << 8 |
                      static_cast<std::uint32_t>(d[i + 2]) << 16 |
                      static_cast<std::uint32_t>(d[i + 3]) << 24;
    sid += '-';
    sid += std::to_string(n);
  }
  return sid;
}

TEST(ServiceSID, OfTheAgentsService) {
  EXPECT_EQ(kServiceName, "VelmoraAgent");
  const std::string want = ExpectedSid(u"VELMORAAGENT");
  EXPECT_EQ(want, "S-1-5-80-4093744996-1305959810-1536741440-4082346677-1322851432");
  for (std::string_view name : {"VelmoraAgent", "velmoraagent", "VELMORAAGENT", "vElMoRaAgEnT"}) {
    EXPECT_EQ(ServiceSID(name), want) << name;
  }
}

TEST(ServiceSID, MatchesWhatWindowsAssigns) {
  // NT SERVICE\TrustedInstaller, as every Windows installation shows it.
  EXPECT_EQ(ServiceSID("TrustedInstaller"),
            "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(ServiceSID("trustedinstaller"), ServiceSID("TrustedInstaller"));
}

TEST(ServiceSID, UpperCasesBeyondAscii) {
  EXPECT_EQ(UpperCase(u"dienstä-служба-ÿ"), u"DIENSTÄ-СЛУЖБА-Ÿ");
  EXPECT_EQ(UpperCase(u""), u"");
  EXPECT_EQ(ServiceSID("dienstä"), ServiceSID("DIENSTÄ"));
  EXPECT_EQ(ServiceSID("dienstä"), ExpectedSid(u"DIENSTÄ"));
  EXPECT_NE(ServiceSID("dienstä"), ServiceSID("dienst"));
}

TEST(Sddl, FolderAndFileTexts) {
  const std::string sid = "S-1-5-80-1-2-3-4-5";
  EXPECT_EQ(Sddl("OICI", sid),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;S-1-5-80-1-2-3-4-5)");
  EXPECT_EQ(Sddl("", sid), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-5-80-1-2-3-4-5)");
}

// The folder's owner becomes the Administrators, so that a user who made the folder
// before the first pairing can't give themselves its access back.
TEST(Sddl, TheFolderIsTheAdministratorsTheFileKeepsItsCreator) {
  const std::string sid = ServiceSID(kServiceName);
  EXPECT_EQ(FolderSecurity(), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;" + sid + ")");
  EXPECT_EQ(FileSecurity(), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + sid + ")");
}

}  // namespace
}  // namespace velmora::config
