#include "collect/host.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/thread.h"
#include "collect/host_system.h"

namespace velmora::collect {

namespace {

// The words of s, split at runs of Unicode white space, joined by single spaces. A
// byte that is not valid UTF-8 is part of a word.
std::string FoldSpace(std::string_view s) {
  std::string out;
  bool pending = false;  // white space seen since the last word
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::DecodeRune(s, i);
    const std::string_view ch = s.substr(i, r.len);
    i += r.len;
    if (r.valid && text::TrimSpace(ch).empty()) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out += ch;
  }
  return out;
}

// A signed decimal integer: an optional sign, then digits and nothing else.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned, so that the most negative value fits.
  constexpr std::uint64_t kMaxPos = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t limit = negative ? kMaxPos + 1 : kMaxPos;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(v);
  if (v == kMaxPos + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(v);
}

// The readable name of the Windows edition, e.g. "Windows 11 Pro 23H2".
std::optional<std::string> WindowsName(HostSystem& sys) {
  std::unique_ptr<HostKey> key = sys.OpenKey(kVersionKey);
  if (!key) return std::nullopt;
  std::optional<std::string> name = key->Text(kProductName);
  if (!name) return std::nullopt;
  // Windows 11 kept "Windows 10" in ProductName; its build numbers start at 22000.
  if (std::optional<std::string> build = key->Text(kBuildNumber)) {
    std::optional<std::int64_t> n = ParseInt(*build);
    constexpr std::string_view kTen = "Windows 10";
    if (n && *n >= 22000) {
      if (std::size_t at = name->find(kTen); at != std::string::npos) {
        name->replace(at, kTen.size(), "Windows 11");
      }
    }
  }
  if (std::optional<std::string> display = key->Text(kDisplayVersion);
      display && !display->empty()) {
    *name += ' ';
    *name += *display;
  }
  return name;
}

// The processor's name with its padding folded away; present even when empty.
std::optional<std::string> CpuModel(HostSystem& sys) {
  std::unique_ptr<HostKey> key = sys.OpenKey(kProcessorKey);
  if (!key) return std::nullopt;
  std::optional<std::string> raw = key->Text(kProcessorName);
  if (!raw) return std::nullopt;
  return FoldSpace(*raw);
}

class WindowsHost final : public Host {
 public:
  explicit WindowsHost(std::unique_ptr<HostSystem> sys) : sys_(std::move(sys)) {
    os_ = WindowsName(*sys_);
    cpu_model_ = CpuModel(*sys_);
    // The first sample, so that the first report already carries a load.
    (void)Cpu();
  }

  report::Host Read() override {
    report::Host h;
    h.Hostname = sys_->HostName().value_or(std::string());
    h.CPUPercent = Cpu();
    h.OS = os_;
    h.CPUModel = cpu_model_;
    if (std::optional<MemoryStatus> m = sys_->Memory()) {
      h.MemTotalBytes = m->total_phys;
      h.MemUsedBytes = m->total_phys - m->avail_phys;
    }
    if (std::uint64_t ms = sys_->TickCount(); ms != 0) h.UptimeSeconds = ms / 1000;
    return h;
  }

 private:
  // The CPU load since the previous successful sample, in percent with one decimal.
  std::optional<double> Cpu() {
    MutexLock lock(mu_);
    std::optional<CpuTimes> t = sys_->SystemTimes();
    if (!t) return std::nullopt;  // the stored sample stays for the next time
    const std::uint64_t idle = t->idle;
    const std::uint64_t all = t->kernel + t->user;  // kernel time includes idle time
    std::optional<double> value;
    if (primed_ && all_ < all && idle >= idle_) {
      const std::uint64_t total = all - all_;
      const std::uint64_t idled = idle - idle_;
      // Idle cannot outgrow the total in a consistent pair of samples; when it does,
      // the difference would wrap around to a huge busy time, so there is no value.
      if (idled <= total) {
        const std::uint64_t busy = total - idled;
        const double share = static_cast<double>(busy) / static_cast<double>(total);
        value = static_cast<double>(static_cast<std::int64_t>(share * 100 * 10 + 0.5)) / 10;
      }
    }
    idle_ = idle;
    all_ = all;
    primed_ = true;
    return value;
  }

  std::unique_ptr<HostSystem> sys_;
  Mutex mu_;
  std::optional<std::string> os_;
  std::optional<std::string> cpu_model_;
  std::uint64_t idle_ GUARDED_BY(mu_) = 0;
  std::uint64_t all_ GUARDED_BY(mu_) = 0;
  bool primed_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<Host> NewHostOn(std::unique_ptr<HostSystem> system) {
  return std::make_unique<WindowsHost>(std::move(system));
}

std::unique_ptr<Host> NewHost() { return NewHostOn(NewHostSystem()); }

}  // namespace velmora::collect
