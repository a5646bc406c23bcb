#include "base/handle_windows.h"
// After windows.h:
#include <sddl.h>

#include <cwchar>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/handle_windows.h"
#include "base/os_error.h"
#include "base/text.h"

namespace velmora::fs {

const PathStyle kPathStyle = PathStyle::kWindows;

namespace {

// The system's text for a Win32 error, or its number when it has none.
std::string MessageOf(DWORD code) {
  std::string text = SystemMessage(code);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error LastError(std::string_view op, std::string_view path) {
  return SystemFailure(op, path, GetLastError());
}

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Error SystemFailure(unsigned long code) {
  SystemError::Kind kind = SystemError::Kind::kOther;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
      kind = SystemError::Kind::kMissing;
      break;
    case ERROR_ACCESS_DENIED:
      kind = SystemError::Kind::kDenied;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      kind = SystemError::Kind::kExists;
      break;
    default:
      break;
  }
  return Error::WithDetail(MessageOf(static_cast<DWORD>(code)), SystemError(kind, code));
}

Error SystemFailure(std::string_view op, std::string_view path, unsigned long code) {
  Error plain = SystemFailure(code);
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += plain.Text();
  return Error::WithDetail(std::move(text), *plain.As<SystemError>());
}

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  const std::wstring wide = text::ToWide(path);
  // Sharing everything lets a concurrent save rename over the file while it is read.
  Handle file(CreateFileW(wide.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A folder can't be opened as a file and says "access denied", which would
    // send the user off to find an administrator.
    if (code == ERROR_ACCESS_DENIED && IsDir(path).value_or(false)) {
      return Fail(NotRegularFile());
    }
    return Fail(SystemFailure("open", path, code));
  }
  // Pipes and devices (CON, NUL, COM1, \\.\pipe\...) are no settings files.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return Fail(NotRegularFile());
  std::string content;
  std::vector<char> buffer(16384);
  for (;;) {
    // At most one byte past the cap: enough to know the file is too long.
    const std::size_t room = max_bytes - content.size();
    const DWORD want = static_cast<DWORD>(room < buffer.size() ? room + 1 : buffer.size());
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), want, &got, nullptr)) {
      return Fail(LastError("read", path));
    }
    if (got == 0) break;
    content.append(buffer.data(), got);
    if (content.size() > max_bytes) return Fail(TooLarge(max_bytes));
  }
  return content;
}

void FileTraits::Close(std::intptr_t h) noexcept { CloseHandle(AsHandle(h)); }

Error NewFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD done = 0;
    if (!WriteFile(AsHandle(file_.get()), bytes.data(), chunk, &done, nullptr)) {
      return LastError("write", path_);
    }
    bytes.remove_prefix(done);
  }
  return {};
}

Error NewFile::Close() {
  HANDLE h = AsHandle(file_.release());
  // The data is on the disk before the rename makes it the settings file.
  if (!FlushFileBuffers(h)) {
    Error e = LastError("sync", path_);
    CloseHandle(h);
    return e;
  }
  if (!CloseHandle(h)) return LastError("close", path_);
  return {};
}

Result<NewFile> CreateNew(const std::string& path, const std::string& security) {
  LocalMemory<PSECURITY_DESCRIPTOR> sd;
  if (!security.empty() &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(text::ToWide(security).c_str(),
                                                            SDDL_REVISION_1, sd.put(), nullptr)) {
    return Fail(SystemFailure(GetLastError()));
  }
  // With the descriptor the file is private from its first instant, not only once
  // its access list is set; sharing nothing, it can't be deleted under its writer.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd.get(), FALSE};
  HANDLE h = CreateFileW(text::ToWide(path).c_str(), GENERIC_WRITE, 0,
                         security.empty() ? nullptr : &attributes, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError("open", path));
  return NewFile(reinterpret_cast<std::intptr_t>(h), path);
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(text::ToWide(from).c_str(), text::ToWide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    return LastError("rename", from + " " + to);
  }
  return {};
}

Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(text::ToWide(path).c_str())) return LastError("remove", path);
  return {};
}

Error RemoveIfUnused(const std::string& path) {
  // A file that CreateNew holds open shares no deletion: ERROR_SHARING_VIOLATION.
  // DeleteFileW deletes no folder.
  return RemoveFile(path);
}

Error RemoveDir(const std::string& path) {
  if (!RemoveDirectoryW(text::ToWide(path).c_str())) return LastError("remove", path);
  return {};
}

Error MakeDir(const std::string& path) {
  if (!CreateDirectoryW(text::ToWide(path).c_str(), nullptr)) return LastError("mkdir", path);
  return {};
}

std::optional<bool> IsDir(const std::string& path) {
  DWORD attributes = GetFileAttributesW(text::ToWide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<Entry> LookAt(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(text::ToWide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    Error e = LastError("stat", path);
    if (IsKind(e, SystemError::Kind::kMissing)) return Entry::kMissing;
    return Fail(std::move(e));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Entry::kLink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Entry::kFolder : Entry::kOther;
}

namespace {

struct FindTraits {
  using Type = HANDLE;
  static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) noexcept { FindClose(h); }
};

}  // namespace

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  WIN32_FIND_DATAW found{};
  UniqueHandle<FindTraits> find(FindFirstFileW(text::ToWide(JoinPath(dir, "*")).c_str(), &found));
  if (find.get() == INVALID_HANDLE_VALUE) return Fail(LastError("open", dir));
  std::vector<std::string> names;
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(text::FromWide(name));
  } while (FindNextFileW(find.get(), &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) return Fail(LastError("read", dir));
  return names;
}

}  // namespace velmora::fs
