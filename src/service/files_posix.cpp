// The files of installing the executable, on POSIX.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/fd_posix.h"
#include "base/fs.h"
#include "service/system.h"

namespace velmora::service {

namespace {

// Reads errno, so it has to be called straight after the failed call, before another one can
// overwrite it.
Error LastError(std::string_view op, std::string_view path) {
  return fs::SystemFailure(op, path, static_cast<unsigned long>(errno));
}

class Reader final : public FileReader {
 public:
  Reader(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // May return fewer bytes than the buffer holds; 0 means the end of the file, which ends
  // CopyOver's loop. A read that a signal interrupted is tried again.
  Result<std::size_t> Read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(LastError("read", path_));
    }
  }

 private:
  Fd fd_;
  std::string path_;
};

class Writer final : public FileWriter {
 public:
  Writer(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Error Write(std::string_view bytes) override {
    // One write may take only part of the bytes: if 4 of 10 are taken, the next round starts at
    // the fifth.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return LastError("write", path_);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // CopyOver calls this before its rename, so the bytes reach the disk before the file takes its
  // final name.
  Error Flush() override {
    if (::fsync(fd_.get()) != 0) return LastError("flush", path_);
    return {};
  }
  Error Close() override {
    // Ownership is given up before the close, even one that fails. Otherwise the destructor would
    // close the same number again, which may by then belong to another file.
    int fd = fd_.release();
    if (::close(fd) != 0) return LastError("close", path_);
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
};

class PosixFiles final : public Files {
 public:
  Result<std::string> SelfPath() override {
    std::vector<char> buf(PATH_MAX);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(LastError("readlink", "/proc/self/exe"));
    // readlink cuts a long path without an error, so a full buffer can't be told from a cut one
    // and counts as too long.
    if (static_cast<std::size_t>(n) == buf.size()) {
      return Fail(fs::SystemFailure("readlink", "/proc/self/exe", ENAMETOOLONG));
    }
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }
  Error MakeDirs(const std::string& dir) override { return fs::MakeDirs(dir); }
  Result<std::unique_ptr<FileReader>> OpenRead(const std::string& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(LastError("open", path));
    return std::make_unique<Reader>(std::move(fd), path);
  }
  Result<std::unique_ptr<FileWriter>> Create(const std::string& path) override {
    // A leftover file of that name is emptied. The mode, less the umask, makes a newly created
    // copy executable; an existing file keeps its own.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (!fd) return Fail(LastError("create", path));
    return std::make_unique<Writer>(std::move(fd), path);
  }
  Error Rename(const std::string& from, const std::string& to) override {
    return fs::RenameFile(from, to);
  }
  Error Remove(const std::string& path) override { return fs::RemoveFile(path); }
  Error RemoveDir(const std::string& path) override { return fs::RemoveDir(path); }
};

}  // namespace

Files& SystemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace velmora::service
