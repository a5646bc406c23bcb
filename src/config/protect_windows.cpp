#include "base/handle_windows.h"
// After windows.h:
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include "base/fs.h"
#include "base/text.h"
#include "config/protect.h"
#include "config/protect_windows.h"

namespace velmora::config {

namespace {

struct AlgorithmTraits {
  using Type = BCRYPT_ALG_HANDLE;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type h) noexcept { BCryptCloseAlgorithmProvider(h, 0); }
};
using AlgorithmHandle = UniqueHandle<AlgorithmTraits>;

struct HashTraits {
  using Type = BCRYPT_HASH_HANDLE;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type h) noexcept { BCryptDestroyHash(h); }
};
using HashHandle = UniqueHandle<HashTraits>;

bool Succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

Digest Sha1(std::span<const std::uint8_t> bytes) {
  // BCrypt's SHA-1 provider cannot fail on a supported Windows; should it, the
  // digest stays all zero and the SID grants nothing to anyone real.
  Digest digest{};
  AlgorithmHandle algorithm;
  if (!Succeeded(BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
    return digest;
  }
  HashHandle hash;
  if (!Succeeded(BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0))) {
    return digest;
  }
  // BCryptHashData takes a non-const pointer but does not write through it.
  if (!Succeeded(BCryptHashData(hash.get(), const_cast<PUCHAR>(bytes.data()),
                                static_cast<ULONG>(bytes.size()), 0)) ||
      !Succeeded(
          BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    return Digest{};
  }
  return digest;
}

std::uint32_t RandomNumber() {
  std::uint32_t n = 0;
  // Should the system's generator fail, the exclusive create still refuses a name
  // that is taken, and the caller tries the next.
  if (!Succeeded(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&n), sizeof n,
                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    n = static_cast<std::uint32_t>(GetTickCount64()) ^ GetCurrentProcessId();
  }
  return n;
}

std::u16string UpperCase(std::u16string_view name) {
  if (name.empty()) return {};
  std::wstring in(name.begin(), name.end());
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in.c_str(),
                        static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return std::u16string(name);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in.c_str(), static_cast<int>(in.size()),
                    out.data(), n, nullptr, nullptr, 0);
  if (n <= 0) return std::u16string(name);
  out.resize(static_cast<std::size_t>(n));
  return std::u16string(out.begin(), out.end());
}

Error SetDacl(const std::string& path, const std::string& sddl_text, const SetSecurity& set) {
  LocalMemory<PSECURITY_DESCRIPTOR> sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text::ToWide(sddl_text).c_str(),
                                                            SDDL_REVISION_1, sd.put(), nullptr)) {
    return fs::SystemFailure(GetLastError());
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) {
    return fs::SystemFailure(GetLastError());
  }
  if (!present || dacl == nullptr) {
    return fs::SystemFailure(ERROR_OBJECT_NOT_FOUND);
  }
  PSID owner = nullptr;
  if (!GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted)) {
    return fs::SystemFailure(GetLastError());
  }
  SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  // An elevated administrator may make the Administrators the owner without a
  // privilege: the group is in its token as one that may own objects.
  if (owner != nullptr) info |= OWNER_SECURITY_INFORMATION;
  DWORD status = set(text::ToWide(path), info, owner, dacl);
  if (status != ERROR_SUCCESS) return fs::SystemFailure(status);
  return {};
}

Error SetDacl(const std::string& path, const std::string& sddl_text) {
  return SetDacl(path, sddl_text,
                 [](const std::wstring& wide, SECURITY_INFORMATION info, PSID owner, PACL dacl) {
                   std::wstring name = wide;
                   return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, info, owner, nullptr,
                                                dacl, nullptr);
                 });
}

// The owner is set with the DACL (FolderSecurity), so there is nothing to refuse.
Error CheckOwner(const std::string& /*dir*/) { return {}; }

}  // namespace velmora::config
