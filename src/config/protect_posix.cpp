#include <locale.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <random>

#include "base/fs.h"
#include "config/group_posix.h"
#include "config/protect.h"

namespace velmora::config {

namespace {

// The C.UTF-8 locale, whose case tables cover all of Unicode whatever the
// process's own locale is.
class Utf8Locale {
 public:
  Utf8Locale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {}
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;
  ~Utf8Locale() {
    if (locale_ != static_cast<locale_t>(nullptr)) freelocale(locale_);
  }
  char32_t Upper(char32_t c) const {
    if (locale_ == static_cast<locale_t>(nullptr)) {
      return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
    }
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale_));
  }

 private:
  locale_t locale_;
};

// "user <name> (uid <n>)", or "uid <n>" for a number without a name.
std::string UserName(uid_t uid) {
  std::string who = "uid " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return "user " + std::string(found->pw_name) + " (" + who + ")";
  }
  return who;
}

}  // namespace

Digest Sha1(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return digest;
}

std::uint32_t RandomNumber() { return static_cast<std::uint32_t>(std::random_device()()); }

std::u16string UpperCase(std::u16string_view name) {
  static const Utf8Locale locale;
  std::u16string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    }
    char32_t u = (c >= 0xD800 && c <= 0xDFFF) ? c : locale.Upper(c);
    if (u >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((u - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((u - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(u));
    }
  }
  return out;
}

// The stand-in of the access lists: the owner, and the service's group once
// there is one. The SDDL text has no meaning here.
Error SetDacl(const std::string& path, const std::string& /*sddl_text*/) {
  return ProtectPath(path, ServiceGroup());
}

// Root's, or the running user's (a test run without root): whoever else owns the
// folder could give themselves its access back.
Error CheckOwner(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return fs::SystemFailure("stat", dir, static_cast<unsigned long>(errno));
  }
  if (st.st_uid == 0 || st.st_uid == ::geteuid()) return {};
  return Error(dir + " belongs to " + UserName(st.st_uid) +
               ", not to root: remove it and pair again");
}

}  // namespace velmora::config
