#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "config/config.h"
#include "config/protect.h"
#include "config/protect_windows.h"
#include "temp_dir.h"

namespace velmora::config {
namespace {

using testing::TempDir;
using testing::WriteBytes;

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The DACL of path as SDDL, as the system reports it.
std::string DaclOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD status =
      GetNamedSecurityInfoW(text::ToWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &sd);
  if (status != ERROR_SUCCESS) return "error " + std::to_string(status);
  wchar_t* str = nullptr;
  std::string out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &str, nullptr)) {
    out = text::FromWide(str);
    LocalFree(str);
  } else {
    out = "error " + std::to_string(GetLastError());
  }
  LocalFree(sd);
  return out;
}

unsigned long CodeOf(const Error& e) {
  const fs::SystemError* s = e.As<fs::SystemError>();
  return s != nullptr ? s->code : 0;
}

class Dacl : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(Dacl, FolderAndFileAccessListsApply) {
  const std::string dir = dir_.Path("agent\\sub");
  ASSERT_EQ(ProtectDir(dir).Text(), "");
  const std::string file = dir + "\\config.json";
  WriteBytes(file, "x");
  ASSERT_EQ(ProtectFile(file).Text(), "");
  // A second run over the same folder replaces the list again.
  ASSERT_EQ(ProtectDir(dir).Text(), "");
}

TEST_F(Dacl, AccessListsReadBack) {
  if (UnderWine()) {
    // Wine gap: SetNamedSecurityInfoW succeeds but Wine keeps no DACL. It only
    // adjusts the Unix mode bits, and reading back gives an unprotected DACL made
    // from them (SYSTEM, the Unix user's SID and Everyone), so the three entries
    // and the protection can't be seen here. The SDDL texts are checked exactly
    // in Sddl.FolderAndFileTexts, and Dacl.FolderAndFileAccessListsApply shows
    // that Windows' calls accept them.
    GTEST_SKIP() << "Wine stores no DACL";
  }
  const std::string dir = dir_.Path("agent");
  ASSERT_EQ(ProtectDir(dir).Text(), "");
  const std::string file = dir + "\\config.json";
  WriteBytes(file, "x");
  ASSERT_EQ(ProtectFile(file).Text(), "");
  const std::string sid = ServiceSID(kServiceName);
  EXPECT_EQ(DaclOf(dir), Sddl("OICI", sid));
  EXPECT_EQ(DaclOf(file), Sddl("", sid));
}

TEST_F(Dacl, FailuresKeepTheWindowsError) {
  const std::string file = dir_.Path("f");
  WriteBytes(file, "x");
  // A descriptor without a DACL.
  Error none = SetDacl(file, "O:BA");
  EXPECT_EQ(CodeOf(none), static_cast<unsigned long>(ERROR_OBJECT_NOT_FOUND)) << none.Text();
  // Passed on as Windows says it, without words of our own.
  EXPECT_EQ(none.Text().find("access list"), std::string::npos) << none.Text();
  // Not SDDL at all.
  Error bad = SetDacl(file, "D:P(A;;NOT-A-RIGHT;;;SY)");
  EXPECT_FALSE(bad.Ok());
  EXPECT_NE(CodeOf(bad), 0ul) << bad.Text();
  // No such file.
  const std::string missing = dir_.Path("missing");
  Error gone = SetDacl(missing, Sddl("", ServiceSID(kServiceName)));
  EXPECT_TRUE(fs::IsKind(gone, fs::SystemError::Kind::kMissing)) << gone.Text();
  EXPECT_EQ(gone.Text().find(missing), std::string::npos) << gone.Text();
}

// What SetDacl handed to SetNamedSecurityInfoW.
struct SecurityCall {
  std::wstring path;
  SECURITY_INFORMATION info = 0;
  std::string owner;  // the SID as text, "" for none
  std::string dacl;   // as SDDL, marked protected
};

SecurityCall Describe(const std::wstring& path, SECURITY_INFORMATION info, PSID owner, PACL dacl) {
  SecurityCall call{path, info, "", ""};
  if (owner != nullptr) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(owner, &sid)) {
      call.owner = text::FromWide(sid);
      LocalFree(sid);
    }
  }
  SECURITY_DESCRIPTOR sd;
  wchar_t* str = nullptr;
  if (InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE) &&
      SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED) &&
      ConvertSecurityDescriptorToStringSecurityDescriptorW(
          &sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &str, nullptr)) {
    call.dacl = text::FromWide(str);
    LocalFree(str);
  }
  return call;
}

// Wine gap: Wine keeps neither the owner nor the DACL, so what the folder is given
// is seen in the call itself.
TEST(SetDacl, TheFolderGetsTheAdministratorsAsOwnerWithItsDacl) {
  const std::string sid = ServiceSID(kServiceName);
  std::vector<SecurityCall> calls;
  SetSecurity record = [&](const std::wstring& path, SECURITY_INFORMATION info, PSID owner,
                           PACL dacl) -> DWORD {
    calls.push_back(Describe(path, info, owner, dacl));
    return ERROR_SUCCESS;
  };
  ASSERT_EQ(SetDacl("C:\\ProgramData\\VelmoraAgent", FolderSecurity(), record).Text(), "");
  ASSERT_EQ(SetDacl("C:\\ProgramData\\VelmoraAgent\\config.json", FileSecurity(), record).Text(),
            "");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, L"C:\\ProgramData\\VelmoraAgent");
  EXPECT_EQ(calls[0].info, static_cast<SECURITY_INFORMATION>(OWNER_SECURITY_INFORMATION |
                                                             DACL_SECURITY_INFORMATION |
                                                             PROTECTED_DACL_SECURITY_INFORMATION));
  EXPECT_EQ(calls[0].owner, "S-1-5-32-544");  // BUILTIN\Administrators
  EXPECT_EQ(calls[0].dacl, Sddl("OICI", sid));
  // The file keeps its owner, the elevated administrator's token's default.
  EXPECT_EQ(calls[1].info, static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION |
                                                             PROTECTED_DACL_SECURITY_INFORMATION));
  EXPECT_EQ(calls[1].owner, "");
  EXPECT_EQ(calls[1].dacl, Sddl("", sid));

  // Windows' refusal, say of a folder whose maker locked the administrators out, is
  // passed on as it is.
  SetSecurity refuse = [](const std::wstring&, SECURITY_INFORMATION, PSID, PACL) -> DWORD {
    return ERROR_ACCESS_DENIED;
  };
  Error denied = SetDacl("C:\\x", FolderSecurity(), refuse);
  EXPECT_EQ(CodeOf(denied), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
}

class Owner : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(Owner, TheFolderBecomesTheAdministratorsAndTheFileIsPrivateFromTheStart) {
  // Windows takes both calls under Wine too.
  const std::string dir = dir_.Path("agent");
  ASSERT_EQ(ProtectDir(dir).Text(), "");
  const std::string temp = dir + "\\.config-1.json";
  Result<fs::NewFile> file = fs::CreateNew(temp, FileSecurity());
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  if (UnderWine()) {
    ASSERT_EQ(file->Close().Text(), "");
    // Wine gap: it reports the Unix user as every file's owner and keeps no DACL;
    // SetDacl.TheFolderGetsTheAdministratorsAsOwnerWithItsDacl sees the calls.
    GTEST_SKIP() << "Wine stores neither owner nor DACL";
  }
  // Before anything was written or protected, the file is private.
  EXPECT_EQ(DaclOf(temp), FileSecurity());
  ASSERT_EQ(file->Close().Text(), "");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(
      GetNamedSecurityInfoW(text::ToWide(dir).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                            &owner, nullptr, nullptr, nullptr, &sd),
      static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &sid));
  EXPECT_EQ(text::FromWide(sid), "S-1-5-32-544");
  LocalFree(sid);
  LocalFree(sd);
}

class LoadOnThisSystem : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(LoadOnThisSystem, DeniedReadAsksForAnAdministrator) {
  // A file whose deletion is pending refuses to open with ERROR_ACCESS_DENIED, the
  // same error a locked-down settings file gives a user without elevation (Wine
  // stores no DACL, so a real one can't be set up here).
  const std::string path = dir_.Path("config.json");
  HANDLE h = CreateFileW(text::ToWide(path).c_str(), GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_DISPOSITION_INFO gone{TRUE};
  ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone));
  HANDLE probe = CreateFileW(text::ToWide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    CloseHandle(h);
    // The native build's test reads a private file as another user instead.
    GTEST_SKIP() << "Wine opens a file whose deletion is pending";
  }
  Result<Config> got = Load(path);
  CloseHandle(h);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "only administrators can read " + path + ": run PowerShell as administrator");
  EXPECT_EQ(CodeOf(got.error().Cause()), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
}

// A folder, too, refuses to open as a file with ERROR_ACCESS_DENIED; it is no
// settings file, and no administrator can read it as one.
TEST_F(LoadOnThisSystem, AFolderIsNotReadableRatherThanDenied) {
  const std::string path = dir_.Path("config.json");
  ASSERT_TRUE(CreateDirectoryW(text::ToWide(path).c_str(), nullptr));
  Result<Config> got = Load(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), path + " isn't readable: not a regular file");
  for (const std::string device : {"NUL", "\\\\.\\NUL"}) {
    Result<Config> dev = Load(device);
    ASSERT_FALSE(dev.has_value()) << device;
    EXPECT_EQ(dev.error().Text(), device + " isn't readable: not a regular file");
  }
}

// Sets ProgramData for one test and puts the old value back.
class ProgramData : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(L"ProgramData", buffer, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buffer, n);
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"ProgramData", old_ ? old_->c_str() : nullptr);
  }
  std::optional<std::wstring> old_;
};

TEST_F(ProgramData, NamesTheDefaultFolder) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", L"D:\\Daten\\Ägent\\"));
  EXPECT_EQ(DefaultPath(), "D:\\Daten\\Ägent\\VelmoraAgent\\config.json");
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", L""));
  EXPECT_EQ(DefaultPath(), "C:\\ProgramData\\VelmoraAgent\\config.json");
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", nullptr));
  EXPECT_EQ(DefaultPath(), "C:\\ProgramData\\VelmoraAgent\\config.json");
}

}  // namespace
}  // namespace velmora::config
