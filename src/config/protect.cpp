/*
 * Builds the access rules of the settings folder and file as SDDL text and applies them through
 * SetDacl. The service's SID is computed from its name and goes into both texts as the reader.
 */
#include "config/protect.h"

#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace velmora::config {

std::string SidFromDigest(const Digest& digest) {
  std::string sid = "S-1-5-80";
  for (std::size_t i = 0; i < digest.size(); i += 4) {
    // Digest bytes 01 02 00 00 give 1 + 2 * 256 = 513, so "-513" is appended. Each byte is widened
    // before its shift, as a shift by 24 could otherwise reach int's sign bit.
    std::uint32_t n = static_cast<std::uint32_t>(digest[i]) |
                      static_cast<std::uint32_t>(digest[i + 1]) << 8 |
                      static_cast<std::uint32_t>(digest[i + 2]) << 16 |
                      static_cast<std::uint32_t>(digest[i + 3]) << 24;
    sid += '-';
    sid += std::to_string(n);
  }
  return sid;
}

std::string ServiceSID(std::string_view name) {
  std::u16string upper = UpperCase(text::ToUtf16(name));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(upper.size() * 2);
  for (char16_t unit : upper) {
    // Low byte first: 'V' (0x0056) becomes 56 00.
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return SidFromDigest(Sha1(bytes));
}

std::string Sddl(std::string_view inherit, std::string_view sid) {
  std::string text = "D:P(A;";
  text += inherit;
  text += ";FA;;;SY)(A;";
  text += inherit;
  text += ";FA;;;BA)(A;";
  text += inherit;
  text += ";FR;;;";
  text += sid;
  text += ')';
  return text;
}

std::string FolderSecurity() { return "O:BA" + Sddl("OICI", ServiceSID(kServiceName)); }

std::string FileSecurity() { return Sddl("", ServiceSID(kServiceName)); }

Error ProtectDir(const std::string& dir) {
  if (Error e = fs::MakeDirs(dir)) return e;
  // Checked before SetDacl, so a refused folder keeps its access as it was.
  if (Error e = CheckOwner(dir)) return e;
  return SetDacl(dir, FolderSecurity());
}

Error ProtectFile(const std::string& file) { return SetDacl(file, FileSecurity()); }

}  // namespace velmora::config
