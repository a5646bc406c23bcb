// The native stand-in of the Windows host readings: the same reader over Linux's own
// sources. The two registry keys are served from os-release and /proc/cpuinfo.

#include "collect/host_linux.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "base/fd_posix.h"

namespace velmora::collect {

namespace linuxhost {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is dropped only at the end, where a CRLF line leaves it once the line feed
  // is cut off.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Calls fn(line) for each line of text, without the line feed.
template <class Fn>
void EachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // fn returns true to stop early. A last line without a line feed is still passed on, and a
    // final line feed does not produce an extra empty line.
    if (fn(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> Number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: empty input, a sign, trailing characters or a value beyond 64
  // bits all give no value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An os-release value: shell-like quoting with double or single quotes, and
// backslash escapes inside double quotes.
std::string Unquote(std::string_view v) {
  // The size check keeps a lone quote character from being taken as both the opening and the
  // closing one.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Skips the backslash and keeps the character after it, so a\"b becomes a"b. A backslash at
      // the very end has nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::optional<std::string> PrettyName(std::string_view os_release) {
  std::optional<std::string> name;
  EachLine(os_release, [&](std::string_view line) {
    line = Trim(line);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    // The last one wins, as in a shell.
    if (line.starts_with(kKey)) name = Unquote(line.substr(kKey.size()));
    return false;
  });
  return name;
}

// Stops at the first match, since /proc/cpuinfo repeats the entry for each logical processor. The
// space after the colon stays in the result; CpuModel in host.cpp folds it away.
std::optional<std::string> ModelName(std::string_view cpuinfo) {
  std::optional<std::string> name;
  EachLine(cpuinfo, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != "model name") {
      return false;
    }
    name = std::string(line.substr(colon + 1));
    return true;
  });
  return name;
}

// Maps the first line of /proc/stat to the Windows convention that WindowsHost expects, where
// kernel time contains idle time. The values are running totals in clock ticks; only the ratio of
// differences between two samples matters, so the unit is not converted.
std::optional<CpuTimes> Times(std::string_view stat) {
  std::string_view line = stat.substr(0, stat.find('\n'));
  // The space matters: it accepts the total over all processors and rejects a per-processor line
  // such as "cpu0".
  if (!line.starts_with("cpu ")) return std::nullopt;
  std::array<std::uint64_t, 8> f{};  // user nice system idle iowait irq softirq steal
  std::size_t n = 0;
  std::string_view rest = line.substr(4);
  // Reads at most eight numbers. The guest columns after them are left out because Linux already
  // counts guest time in user and nice.
  while (n < f.size()) {
    const std::size_t start = rest.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t\r"));
    std::optional<std::uint64_t> v = Number(word);
    if (!v) return std::nullopt;
    f[n++] = *v;
    rest.remove_prefix(word.size());
  }
  // The first four columns are required; later ones that are absent count as zero.
  if (n < 4) return std::nullopt;
  CpuTimes t;
  // Waiting for I/O counts as idle. With 100 0 50 800 50 0 0 0, idle is 850, kernel 900 and user
  // 100, so kernel plus user gives the full 1000 ticks.
  t.idle = f[3] + f[4];
  t.kernel = t.idle + f[2] + f[5] + f[6] + f[7];
  t.user = f[0] + f[1];
  return t;
}

// Uses MemAvailable, the kernel's estimate that includes reclaimable cache, so cached files don't
// show up as used memory. If either entry is missing or unreadable there is no result at all.
std::optional<MemoryStatus> Memory(std::string_view meminfo) {
  std::optional<std::uint64_t> total, avail;
  EachLine(meminfo, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view key = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    // Lines without the unit, such as the huge page counts, are skipped.
    if (!value.ends_with(" kB")) return false;
    std::optional<std::uint64_t> kb = Number(Trim(value.substr(0, value.size() - 3)));
    if (key == "MemTotal") total = kb;
    if (key == "MemAvailable") avail = kb;
    return total && avail;
  });
  if (!total || !avail) return std::nullopt;
  // The kernel's kB are units of 1024 bytes: 16384000 kB becomes 16777216000 bytes.
  return MemoryStatus{*total * 1024, *avail * 1024};
}

}  // namespace linuxhost

namespace {

// A whole file by plain reads from offset 0: /proc is read every cycle, and a
// stream's locale and buffering cost more than the reading itself.
std::optional<std::string> ReadAll(int fd) {
  std::string s;
  std::array<char, 4096> buf;
  for (;;) {
    // The text gathered so far is also the next offset, so a short read simply continues where it
    // ended. Only a read of zero bytes means the end; an error discards the partial text.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(s.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return s;
    s.append(buf.data(), static_cast<std::size_t>(n));
  }
}

Fd OpenFile(const char* path) { return Fd(::open(path, O_RDONLY | O_CLOEXEC)); }

std::optional<std::string> ReadFile(const char* path) {
  Fd fd = OpenFile(path);
  if (!fd) return std::nullopt;
  return ReadAll(fd.get());
}

// A /proc file kept open: each read from offset 0 makes its text afresh, and
// pread lets threads share the descriptor.
class ProcFile {
 public:
  explicit ProcFile(const char* path) : path_(path), fd_(OpenFile(path)) {}
  // If the file could not be opened at construction, each call tries the path again.
  std::optional<std::string> Read() const { return fd_ ? ReadAll(fd_.get()) : ReadFile(path_); }

 private:
  // Not copied, so the text must outlive the object; the string literals used below do.
  const char* path_;
  Fd fd_;
};

// Stands in for an open registry key: a name that was not stored reads as an absent value. The
// transparent comparator lets find take a string_view without building a string.
class FileKey final : public HostKey {
 public:
  explicit FileKey(std::map<std::string, std::string, std::less<>> values)
      : values_(std::move(values)) {}
  std::optional<std::string> Text(std::string_view name) override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// WindowsHost calls everything but SystemTimes outside its mutex, so these methods must tolerate
// concurrent calls; they change no member.
class LinuxSystem final : public HostSystem {
 public:
  std::optional<std::string> HostName() override {
    std::array<char, 256> buf{};
    // The last byte is held back and stays zero, so the text is terminated even if a long name is
    // cut short.
    if (gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
    return std::string(buf.data());
  }

  std::unique_ptr<HostKey> OpenKey(std::string_view path) override {
    std::map<std::string, std::string, std::less<>> values;
    if (path == kVersionKey) {
      std::optional<std::string> text = ReadFile("/etc/os-release");
      // The fallback applies only when the first file cannot be read, not when it lacks
      // PRETTY_NAME.
      if (!text) text = ReadFile("/usr/lib/os-release");
      if (!text) return nullptr;
      if (std::optional<std::string> name = linuxhost::PrettyName(*text)) {
        // Only the product name is stored, so WindowsName finds no build number or display version
        // and returns this text unchanged.
        values.emplace(kProductName, *name);
      }
    } else if (path == kProcessorKey) {
      std::optional<std::string> text = ReadFile("/proc/cpuinfo");
      if (!text) return nullptr;
      if (std::optional<std::string> name = linuxhost::ModelName(*text)) {
        values.emplace(kProcessorName, *name);
      }
    } else {
      return nullptr;
    }
    return std::make_unique<FileKey>(std::move(values));
  }

  std::optional<CpuTimes> SystemTimes() override {
    std::optional<std::string> text = stat_.Read();
    return text ? linuxhost::Times(*text) : std::nullopt;
  }

  std::optional<MemoryStatus> Memory() override {
    std::optional<std::string> text = meminfo_.Read();
    return text ? linuxhost::Memory(*text) : std::nullopt;
  }

  // The time since boot, suspend included, as /proc/uptime counts it.
  std::uint64_t TickCount() override {
    // Milliseconds: 12 s and 345678901 ns give 12345. Zero stands for failure, and WindowsHost
    // then leaves the uptime absent.
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
  }

 private:
  ProcFile stat_{"/proc/stat"};
  ProcFile meminfo_{"/proc/meminfo"};
};

}  // namespace

std::unique_ptr<HostSystem> NewHostSystem() { return std::make_unique<LinuxSystem>(); }

}  // namespace velmora::collect
