/*
 * Turns a report into JSON and a timestamp into the text that the report's time fields hold.
 * ToJSON makes a writer, and Write passes it down through one helper for each nested part, so the
 * order of the calls is the order of the keys in the output. The helpers write values as they find
 * them and apply no limits; a report that must keep to them has to go through Report::Bound first.
 */
#include "report/report.h"

#include <string>

#include "json/json.h"

namespace velmora::report {
namespace {

using namespace std::chrono;

// 0001-01-01T00:00:00Z has always meant "no time" to the dashboard.
constexpr sys_days kUnset = sys_days(year(1) / January / 1);
// Exclusive: the first moment whose year needs five digits, one more than AppendDigits has room
// for.
constexpr sys_days kEnd = sys_days(year(10000) / January / 1);

// Fills the buffer from the right, which pads with zeros: 7 at width 2 gives "07". The width must
// not exceed the buffer's four places, and digits of v beyond the width are lost.
void AppendDigits(std::string& out, unsigned v, int width) {
  char buf[4];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Writes only the value, so the caller must have written the key just before. Report::Bound makes
// every list present, so null appears here only for a report that was not bounded.
template <class T>
void WriteList(json::Writer& w, const std::optional<std::vector<T>>& list,
               void (*write_one)(json::Writer&, const T&)) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *list) write_one(w, item);
  w.EndArray();
}

void WriteHost(json::Writer& w, const Host& h) {
  w.BeginObject();
  w.Key("hostname").String(h.Hostname);
  w.Key("os").OptString(h.OS);
  w.Key("cpuModel").OptString(h.CPUModel);
  w.Key("cpuPercent").OptDouble(h.CPUPercent);
  w.Key("memUsedBytes").OptUint(h.MemUsedBytes);
  w.Key("memTotalBytes").OptUint(h.MemTotalBytes);
  w.Key("uptimeSeconds").OptUint(h.UptimeSeconds);
  w.EndObject();
}

void WriteGPU(json::Writer& w, const GPU& g) {
  w.BeginObject();
  w.Key("index").Int(g.Index);
  w.Key("name").String(g.Name);
  w.Key("driver").OptString(g.Driver);
  w.Key("loadPercent").OptDouble(g.LoadPercent);
  w.Key("memUsedBytes").OptUint(g.MemUsedBytes);
  w.Key("memTotalBytes").OptUint(g.MemTotalBytes);
  w.Key("temperatureC").OptDouble(g.TemperatureC);
  w.Key("powerWatts").OptDouble(g.PowerWatts);
  w.Key("powerLimitWatts").OptDouble(g.PowerLimitWatts);
  w.Key("fanPercent").OptDouble(g.FanPercent);
  w.EndObject();
}

void WriteModel(json::Writer& w, const Model& m) {
  w.BeginObject();
  w.Key("name").String(m.Name);
  w.Key("sizeBytes").OptUint(m.SizeBytes);
  w.Key("vramBytes").OptUint(m.VRAMBytes);
  w.Key("expiresAt").OptString(m.ExpiresAt);
  w.Key("contextLength").OptInt(m.ContextLength);
  w.EndObject();
}

void WriteJob(json::Writer& w, const Job& j) {
  w.BeginObject();
  w.Key("id").String(j.ID);
  w.Key("startedAt").OptString(j.StartedAt);
  w.EndObject();
}

void WriteFinished(json::Writer& w, const Finished& f) {
  w.BeginObject();
  w.Key("id").String(f.ID);
  w.Key("finishedAt").OptString(f.FinishedAt);
  w.Key("ok").Bool(f.OK);
  w.Key("outputs").Int(f.Outputs);
  w.EndObject();
}

void WriteOllama(json::Writer& w, const Ollama& o) {
  w.BeginObject();
  w.Key("reachable").Bool(o.Reachable);
  w.Key("error").OptString(o.Error);
  w.Key("version").OptString(o.Version);
  w.Key("loaded");
  WriteList(w, o.Loaded, WriteModel);
  w.Key("installed").OptInt(o.Installed);
  w.EndObject();
}

void WriteComfy(json::Writer& w, const Comfy& c) {
  w.BeginObject();
  w.Key("reachable").Bool(c.Reachable);
  w.Key("error").OptString(c.Error);
  w.Key("version").OptString(c.Version);
  w.Key("vramBytes").OptUint(c.VRAMBytes);
  w.Key("running");
  WriteList(w, c.Running, WriteJob);
  w.Key("pending").Int(c.Pending);
  w.Key("recent");
  WriteList(w, c.Recent, WriteFinished);
  w.EndObject();
}

}  // namespace

std::string_view StateText(State s) {
  switch (s) {
    case State::kRunning:
      return "running";
    case State::kSleeping:
      return "sleeping";
    case State::kStopping:
      return "stopping";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new state has no case.
  return "running";
}

std::optional<std::string> Time(std::optional<Timestamp> t) {
  // Compared before any calendar arithmetic, so that moments hundreds of thousands
  // of years away cannot overflow the calendar's year. The whole first second reads
  // as the unset time: written without its fraction it would be read back as unset,
  // so bounding a bounded report could change it.
  if (!t || *t >= kEnd) return std::nullopt;
  // floor rounds towards the past, where a duration_cast would round towards 1970: half a second
  // before 1970 becomes 23:59:59 on 31 December 1969, not midnight of the next day.
  const auto secs = floor<seconds>(*t);
  if (secs <= kUnset) return std::nullopt;
  // Rounding down here too keeps secs - day between 0 and 86399, also before 1970: second -1 gives
  // day -1 and a remainder of 86399, which is 23:59:59.
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  std::string out;
  out.reserve(20);
  // The two range checks above leave a year from 1 to 9999, so the cast to unsigned cannot wrap
  // and four digits are enough.
  AppendDigits(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  AppendDigits(out, static_cast<unsigned>(hms.hours().count()), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<unsigned>(hms.minutes().count()), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<unsigned>(hms.seconds().count()), 2);
  out.push_back('Z');
  return out;
}

void Write(json::Writer& w, const Report& r) {
  w.BeginObject();
  w.Key("v").Int(r.V);
  w.Key("state").String(StateText(r.State));
  w.Key("sentAt").String(r.SentAt);
  w.Key("agent").BeginObject().Key("version").String(r.Agent.Version).EndObject();
  w.Key("host");
  WriteHost(w, r.Host);
  w.Key("gpus");
  WriteList(w, r.GPUs, WriteGPU);
  w.Key("ollama");
  // An absent section is written as null, which differs from a present one whose reachable is
  // false: that is still a full object.
  if (r.Ollama) {
    WriteOllama(w, *r.Ollama);
  } else {
    w.Null();
  }
  w.Key("comfy");
  if (r.Comfy) {
    WriteComfy(w, *r.Comfy);
  } else {
    w.Null();
  }
  w.EndObject();
}

std::string ToJSON(const Report& r) {
  json::Writer w;
  Write(w, r);
  // Write has closed the outermost object by now, so the text taken is a complete document.
  return w.Take();
}

}  // namespace velmora::report
