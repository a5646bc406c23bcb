#pragma once

// The file layer under the settings store and the service's install: path rules as
// plain text functions, and the few file operations, one implementation per platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_handle.h"

namespace velmora::fs {

// An operating-system failure, kept recognisable beside its readable text.
struct SystemError : ErrorDetail {
  // kNotFile: a folder, a pipe or a device where a file was to be read;
  // kTooLarge: a file longer than the reader takes; kNotFolder: something else
  // where a folder was to be. None of them has a system code.
  enum class Kind { kOther, kMissing, kDenied, kExists, kNotFile, kTooLarge, kNotFolder };
  Kind kind = Kind::kOther;
  unsigned long code = 0;  // errno natively, the Win32 error code on Windows
  SystemError(Kind k, unsigned long c) : kind(k), code(c) {}
};

// "<op> <path>: <the system's text>", carrying a SystemError for code.
Error SystemFailure(std::string_view op, std::string_view path, unsigned long code);
// The system's own text for code, carrying a SystemError: a failure passed on as it is.
Error SystemFailure(unsigned long code);
// ReadFile's failures for what isn't a regular file and for a file that is too long.
Error NotRegularFile();
Error TooLarge(std::size_t max_bytes);
// "<path> isn't a folder", for a file (or anything but a folder) where one was to be.
Error NotAFolder(std::string_view path);
// True when e is (or wraps) a system failure of kind k.
bool IsKind(const Error& e, SystemError::Kind k);

// ---- Paths ---------------------------------------------------------------------

enum class PathStyle { kPosix, kWindows };
// The style of the platform the program runs on.
extern const PathStyle kPathStyle;

// The folder part of path, without trailing separators unless it is the root
// ("." when path has no folder part).
std::string DirOf(std::string_view path, PathStyle style = kPathStyle);
// dir and name joined by one separator (none added when dir already ends in one).
std::string JoinPath(std::string_view dir, std::string_view name, PathStyle style = kPathStyle);

// ---- File operations -----------------------------------------------------------

// The whole content of a regular file of at most max_bytes. Missing file or folder
// → kMissing, access denied → kDenied; a folder, pipe or device → kNotFile ("not a
// regular file"), without waiting for a writer; more than max_bytes → kTooLarge
// ("larger than N bytes"), having read no more than max_bytes + 1.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path,
                                           std::size_t max_bytes = std::size_t(-1));

// The platform's file handle as an integer: a descriptor natively, a HANDLE on
// Windows; -1 (INVALID_HANDLE_VALUE there) owns nothing.
struct FileTraits {
  using Type = std::intptr_t;
  static constexpr Type Invalid() noexcept { return -1; }
  static void Close(Type h) noexcept;
};

// A file created by CreateNew, open for writing; closed on destruction.
class NewFile {
 public:
  NewFile() = default;

  // Writes all of bytes.
  [[nodiscard]] Error Write(std::string_view bytes);
  // Flushes the content to the disk and closes the file; the file is closed
  // afterwards even when this fails.
  [[nodiscard]] Error Close();

 private:
  friend Result<NewFile> CreateNew(const std::string& path, const std::string& security);
  NewFile(std::intptr_t handle, std::string path) : file_(handle), path_(std::move(path)) {}
  UniqueHandle<FileTraits> file_;
  std::string path_;
};

// Creates path exclusively (kExists when the name is taken). Natively it is
// readable and writable by the owner only, and locked (flock) while it is open; on
// Windows it carries the security descriptor of the SDDL text security from the
// start (the folder's inherited one when security is empty) and is shared with
// nobody while it is open.
[[nodiscard]] Result<NewFile> CreateNew(const std::string& path, const std::string& security = {});
// Renames from onto to, replacing a file at to.
[[nodiscard]] Error RenameFile(const std::string& from, const std::string& to);
// Deletes a file; kMissing when it isn't there.
[[nodiscard]] Error RemoveFile(const std::string& path);
// Deletes a file that no CreateNew still holds open (natively one that nobody holds
// locked): failing with "remove <path>: " and the system's words for a busy file
// then. Folders are not deleted; kMissing when nothing is there.
[[nodiscard]] Error RemoveIfUnused(const std::string& path);
// Deletes an empty folder.
[[nodiscard]] Error RemoveDir(const std::string& path);
// Creates one folder (kExists when the name is taken).
[[nodiscard]] Error MakeDir(const std::string& path);
// True for a folder, false for anything else that exists, nothing when the path
// can't be looked at.
std::optional<bool> IsDir(const std::string& path);

// What a path names, its last name not followed.
enum class Entry {
  kMissing,
  kFolder,
  // Natively a symbolic link, on Windows any reparse point (a junction, a symbolic
  // link, a mount point), whatever it leads to.
  kLink,
  kOther,
};
// Missing when the path or a folder on its way isn't there; an error when the
// path can't be looked at.
[[nodiscard]] Result<Entry> LookAt(const std::string& path);

// The names in a folder, without "." and "..", in no particular order. kMissing
// when the folder isn't there.
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& dir);

// Creates dir and any missing parents; an existing folder is fine, anything else in
// the way fails with NotAFolder.
[[nodiscard]] Error MakeDirs(const std::string& dir);

}  // namespace velmora::fs
