/*
 * Carries out the file operations with POSIX calls and turns errno into an Error whose SystemError
 * payload lets callers branch on the kind. LastError reads errno itself, so it has to run before
 * another call can change it. A NewFile takes its writes and then one Close, after which it owns
 * no descriptor. CreateNew and RemoveIfUnused work together through flock: the writer's lock lasts
 * until its descriptor closes, and the remover refuses a file that is still locked.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_posix.h"
#include "base/fs.h"
#include "base/os_error.h"

namespace velmora::fs {

const PathStyle kPathStyle = PathStyle::kPosix;

Error SystemFailure(unsigned long code) {
  SystemError::Kind kind = SystemError::Kind::kOther;
  switch (code) {
    case ENOENT:
    // A file standing where the path needs a folder means that nothing can exist below it, so this
    // counts as missing too.
    case ENOTDIR:
      kind = SystemError::Kind::kMissing;
      break;
    case EACCES:
    case EPERM:
      kind = SystemError::Kind::kDenied;
      break;
    case EEXIST:
      kind = SystemError::Kind::kExists;
      break;
    default:
      break;
  }
  return Error::WithDetail(SystemMessage(code), SystemError(kind, code));
}

Error SystemFailure(std::string_view op, std::string_view path, unsigned long code) {
  Error plain = SystemFailure(code);
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += plain.Text();
  // The payload is copied from the plain error, which always carries one, so the switch above
  // stays the only place that sorts codes.
  return Error::WithDetail(std::move(text), *plain.As<SystemError>());
}

namespace {

Error LastError(std::string_view op, std::string_view path) {
  return SystemFailure(op, path, static_cast<unsigned long>(errno));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  // Non-blocking, so that a FIFO is refused at once instead of waiting for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Fail(LastError("open", path));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // name changes hands.
  if (::fstat(fd.get(), &st) != 0) return Fail(LastError("stat", path));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegularFile());
  std::string content;
  char buffer[16384];
  for (;;) {
    // At most one byte past the cap: enough to know the file is too long.
    const std::size_t room = max_bytes - content.size();
    // With max_bytes 10 and 4 bytes read, room is 6 and want 7; getting all 7 makes 11, which is
    // too large. Comparing before adding keeps room + 1 from overflowing under the default cap.
    const std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastError("read", path));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) return Fail(TooLarge(max_bytes));
  }
  return content;
}

void FileTraits::Close(std::intptr_t h) noexcept { ::close(static_cast<int>(h)); }

Error NewFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(file_.get()), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError("write", path_);
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error NewFile::Close() {
  // Ownership is given up first, so the destructor can't close the descriptor a second time.
  int fd = static_cast<int>(file_.release());
  // The data is on the disk before the rename makes it the settings file.
  if (::fsync(fd) != 0) {
    // Built before the close below, which could overwrite errno.
    Error e = LastError("sync", path_);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return LastError("close", path_);
  return {};
}

Result<NewFile> CreateNew(const std::string& path, const std::string& /*security*/) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(LastError("open", path));
  // Held until the file is closed, so RemoveIfUnused leaves it to its writer. The
  // file is new: nobody else can hold the lock yet.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return NewFile(fd, path);
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved before the strings are joined, since allocating may change errno.
    int code = errno;
    return SystemFailure("rename", from + " " + to, static_cast<unsigned long>(code));
  }
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return LastError("remove", path);
  return {};
}

Error RemoveIfUnused(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder is unlinked and not refused as one.
  if (::lstat(path.c_str(), &st) != 0) return LastError("remove", path);
  if (S_ISDIR(st.st_mode)) return SystemFailure("remove", path, EISDIR);
  Fd fd;
  if (S_ISREG(st.st_mode)) {
    fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    // Locked by the CreateNew of a writer that is still at work.
    if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      return SystemFailure("remove", path, EBUSY);
    }
  }
  // A lock taken above is held until fd closes on return, after the name is gone.
  if (::unlink(path.c_str()) != 0) return LastError("remove", path);
  return {};
}

Error RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return LastError("remove", path);
  return {};
}

Error MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return LastError("mkdir", path);
  return {};
}

std::optional<bool> IsDir(const std::string& path) {
  struct stat st {};
  // Follows links, unlike LookAt: a link to a folder is a folder here.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

Result<Entry> LookAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    Error e = LastError("stat", path);
    if (IsKind(e, SystemError::Kind::kMissing)) return Entry::kMissing;
    return Fail(std::move(e));
  }
  if (S_ISLNK(st.st_mode)) return Entry::kLink;
  return S_ISDIR(st.st_mode) ? Entry::kFolder : Entry::kOther;
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(LastError("open", dir));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Kept before closedir can change it.
  const int code = errno;
  ::closedir(d);
  if (code != 0) return Fail(SystemFailure("read", dir, static_cast<unsigned long>(code)));
  return names;
}

}  // namespace velmora::fs
