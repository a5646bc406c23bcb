// The files of installing the executable, on Windows.

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/handle_windows.h"
#include "base/text.h"
#include "base/thread.h"
#include "service/system.h"

namespace velmora::service {

namespace {

// Reads the thread's last error, so it has to be called straight after the failed call, before
// another one can replace it.
Error LastError(std::string_view op, std::string_view path) {
  return fs::SystemFailure(op, path, GetLastError());
}

class Reader final : public FileReader {
 public:
  Reader(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    DWORD got = 0;
    // ReadFile counts in 32 bits, so one call asks for at most 1 GiB. A larger buffer is just
    // filled in part, and 0 bytes still means the end of the file.
    const DWORD want = buffer.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(buffer.size());
    if (!::ReadFile(h_.get(), buffer.data(), want, &got, nullptr)) {
      return Fail(LastError("read", path_));
    }
    return static_cast<std::size_t>(got);
  }

 private:
  Handle h_;
  std::string path_;
};

class Writer final : public FileWriter {
 public:
  Writer(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}
  Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // The same limit as in Read, but here the loop goes on until nothing is left: 2.5 GiB go out
      // as 1, 1 and 0.5 GiB.
      const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
      DWORD done = 0;
      if (!::WriteFile(h_.get(), bytes.data(), chunk, &done, nullptr)) {
        return LastError("write", path_);
      }
      bytes.remove_prefix(done);
    }
    return {};
  }
  Error Flush() override {
    if (!FlushFileBuffers(h_.get())) return LastError("flush", path_);
    return {};
  }
  Error Close() override {
    // Released first, so that the destructor doesn't close the handle a second time, whether or
    // not this close succeeds.
    HANDLE h = h_.release();
    if (!CloseHandle(h)) return LastError("close", path_);
    return {};
  }

 private:
  Handle h_;
  std::string path_;
};

class WindowsFiles final : public Files {
 public:
  Result<std::string> SelfPath() override {
    // The buffer grows until the whole path fits (paths may be longer than MAX_PATH).
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      // A path that doesn't fit is cut and the buffer's size returned; one that fits returns its
      // length without the terminator. So only n below the size proves the path whole.
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return Fail(fs::SystemFailure(GetLastError()));
      if (n < buf.size()) return text::FromWide(std::wstring_view(buf.data(), n));
      // Doubling from 260 gives 520, 1040 and so on up to 33280, the first size past this limit;
      // if that is still too small, it gives up.
      if (buf.size() >= 32768) return Fail(fs::SystemFailure(ERROR_INSUFFICIENT_BUFFER));
      buf.resize(buf.size() * 2);
    }
  }
  Error MakeDirs(const std::string& dir) override { return fs::MakeDirs(dir); }
  Result<std::unique_ptr<FileReader>> OpenRead(const std::string& path) override {
    // While the copy reads, others may read, rename or delete the file, but not open it for
    // writing.
    Handle h(CreateFileW(text::ToWide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h) return Fail(LastError("open", path));
    return std::make_unique<Reader>(std::move(h), path);
  }
  Result<std::unique_ptr<FileWriter>> Create(const std::string& path) override {
    // Shares nothing, so the file can't be renamed while this handle is open: CopyOver has to
    // close the writer first. A leftover file of that name is emptied.
    Handle h(CreateFileW(text::ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return Fail(LastError("create", path));
    return std::make_unique<Writer>(std::move(h), path);
  }
  // Write-through: the rename is on the disk when it returns, like the bytes.
  Error Rename(const std::string& from, const std::string& to) override {
    // Replaces an existing target, as an update needs. Without MOVEFILE_COPY_ALLOWED a move to
    // another volume fails; CopyOver's temporary file lies beside its target.
    if (!MoveFileExW(text::ToWide(from).c_str(), text::ToWide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return LastError("rename", from + " " + to);
    }
    return {};
  }
  Error Remove(const std::string& path) override { return fs::RemoveFile(path); }
  Error RemoveDir(const std::string& path) override { return fs::RemoveDir(path); }
};

}  // namespace

Files& SystemFiles() {
  static constinit Lazy<WindowsFiles> files;
  return files.Get([] { return WindowsFiles(); });
}

}  // namespace velmora::service
