/*
 * Brings a report within its limits: texts are shortened, lists trimmed, and numbers or times that
 * do not qualify become absent or zero. Report::Bound walks the report and hands its nested parts
 * to the Bound helpers, which apply the normalisers field by field, in place. Time texts are
 * parsed into a UTC moment and written again by Time, so differing zones and fractions end in one
 * form.
 */
#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "report/normalise.h"
#include "report/report.h"

namespace velmora::report {
namespace internal {
namespace {

using namespace std::chrono;

// The value of the n decimal digits at s[pos], or -1 when any is not a digit.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Nothing here checks the length of s; callers do that first. They ask for at most four digits,
  // so v cannot overflow.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A parsed date-time: the whole seconds in UTC and the nanoseconds after them.
struct Moment {
  sys_seconds secs;
  int nanos;
};

std::optional<Moment> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05 is the shortest date and time; a zone must follow.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  const int h = Digits(s, 11, 2), mi = Digits(s, 14, 2), sec = Digits(s, 17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 ||
      sec > 59) {
    return std::nullopt;
  }
  const year_month_day date(year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d)));
  if (!date.ok()) return std::nullopt;  // 2026-02-30, or 29 February outside a leap year

  std::size_t i = 19;
  int nanos = 0;
  if (s[i] == '.') {
    std::size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      if (n == 9) return std::nullopt;
      nanos = nanos * 10 + (s[i] - '0');
    }
    if (n == 0) return std::nullopt;
    // Scales the fraction to nine digits: ".25" leaves nanos at 25 and n at 2, and seven more
    // factors of ten make 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }

  // A fraction that runs to the end of the text leaves zone empty, which the length test below
  // refuses.
  const std::string_view zone = s.substr(i);
  seconds offset{0};
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return std::nullopt;
    }
    const int oh = Digits(zone, 1, 2), om = Digits(zone, 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (zone[0] == '-') offset = -offset;
  }
  // Local time minus its offset is UTC: 12:00:00+02:00 becomes 10:00:00.
  return Moment{sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - offset, nanos};
}

}  // namespace

std::optional<std::string> TimeText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto m = ParseRFC3339(*text);
  if (!m) return std::nullopt;
  // Time drops the fraction anyway; a fraction below a microsecond still counts as
  // one, so that a moment just after the unset time is not read as unset.
  auto micros = m->nanos / 1000;
  if (micros == 0 && m->nanos > 0) micros = 1;
  // Time also refuses what the offset pushed out of range: 9999-12-31T23:30:00-01:00 falls in the
  // year 10000 and becomes absent.
  return Time(Timestamp(m->secs) + microseconds(micros));
}

std::optional<double> Percent(std::optional<double> v) {
  // The range test is negated because not-a-number fails both comparisons; testing for < 0 or >
  // 101 would let it through.
  if (!v || !(*v >= 0 && *v <= 101)) return std::nullopt;
  return *v > 100 ? 100.0 : *v;
}

std::size_t CutLength(std::string_view s, std::size_t n) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::DecodeRune(s, i);
    units += r.valid && r.cp >= 0x10000 ? 2 : 1;
    // i is still the start of the character that does not fit. With n at 2, a letter followed by a
    // character above U+FFFF counts 1, then 3, so the cut falls after the letter.
    if (units > n) return i;
    i += r.len;
  }
  return s.size();
}

std::optional<std::uint64_t> ByteCount(std::optional<std::uint64_t> v) {
  if (!v || *v > kExactIntegerBound) return std::nullopt;
  return v;
}

std::optional<double> Within(std::optional<double> v, double lo, double hi) {
  if (!v || !(*v >= lo && *v <= hi)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> Count(std::optional<std::int64_t> v) {
  if (!v || *v < 0) return std::nullopt;
  return v;
}

}  // namespace internal

namespace {

using namespace internal;

// Texts cut to at most n UTF-16 units (CutLength), in place.
void Cut(std::string& s, std::size_t n) { s.resize(CutLength(s, n)); }
void Cut(std::optional<std::string>& s, std::size_t n) {
  if (s) Cut(*s, n);
}

void BoundGPU(GPU& g) {
  Cut(g.Name, 80);
  Cut(g.Driver, 40);
  g.LoadPercent = Percent(g.LoadPercent);
  g.MemUsedBytes = ByteCount(g.MemUsedBytes);
  g.MemTotalBytes = ByteCount(g.MemTotalBytes);
  g.TemperatureC = Within(g.TemperatureC, -50, 150);
  g.PowerWatts = Within(g.PowerWatts, 0, 5000);
  g.PowerLimitWatts = Within(g.PowerLimitWatts, 0, 5000);
  g.FanPercent = Percent(g.FanPercent);
}

void BoundOllama(Ollama& o) {
  Cut(o.Error, 200);
  Cut(o.Version, 40);
  // First returns a plain list, so Loaded is present from here on, empty if it was absent, and the
  // loop can dereference it.
  o.Loaded = First(std::move(o.Loaded), kMaxLoaded);
  for (Model& m : *o.Loaded) {
    Cut(m.Name, 120);
    m.SizeBytes = ByteCount(m.SizeBytes);
    m.VRAMBytes = ByteCount(m.VRAMBytes);
    m.ExpiresAt = TimeText(m.ExpiresAt);
    m.ContextLength = Count(m.ContextLength);
  }
  o.Installed = Count(o.Installed);
}

void BoundComfy(Comfy& c) {
  Cut(c.Error, 200);
  Cut(c.Version, 40);
  c.VRAMBytes = ByteCount(c.VRAMBytes);
  c.Running = First(std::move(c.Running), kMaxRunning);
  for (Job& j : *c.Running) {
    Cut(j.ID, 64);
    j.StartedAt = TimeText(j.StartedAt);
  }
  // Pending has no absent state, so a negative count becomes 0.
  if (c.Pending < 0) c.Pending = 0;
  c.Recent = First(std::move(c.Recent), kMaxRecent);
  for (Finished& f : *c.Recent) {
    Cut(f.ID, 64);
    f.FinishedAt = TimeText(f.FinishedAt);
    if (f.Outputs < 0) f.Outputs = 0;
  }
}

}  // namespace

void Report::Bound() {
  Cut(Agent.Version, 40);
  Cut(Host.Hostname, 64);
  Cut(Host.OS, 80);
  Cut(Host.CPUModel, 80);
  Host.CPUPercent = Percent(Host.CPUPercent);
  Host.MemUsedBytes = ByteCount(Host.MemUsedBytes);
  Host.MemTotalBytes = ByteCount(Host.MemTotalBytes);
  Host.UptimeSeconds = ByteCount(Host.UptimeSeconds);

  // First would not do here: an entry with an index outside 0 to 15 is dropped without using up a
  // place. If the first of nine GPUs has index 16 and the rest are valid, those eight are kept.
  std::vector<GPU> gpus;
  if (GPUs) {
    gpus.reserve(std::min(GPUs->size(), kMaxGPUs));
    for (GPU& g : *GPUs) {
      if (gpus.size() == kMaxGPUs) break;
      if (g.Index < 0 || g.Index > 15) continue;
      BoundGPU(g);
      gpus.push_back(std::move(g));
    }
  }
  GPUs = std::move(gpus);

  if (Ollama) BoundOllama(*Ollama);
  if (Comfy) BoundComfy(*Comfy);
}

}  // namespace velmora::report
