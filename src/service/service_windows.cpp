// tlhelp32.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <vector>

#include "base/handle_windows.h"
#include "base/text.h"
#include "service/service.h"

namespace velmora::service {

namespace {

std::vector<ProcessEntry> processList() {
  std::vector<ProcessEntry> list;
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return list;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    list.push_back(
        ProcessEntry{e.th32ProcessID, e.th32ParentProcessID, text::FromWide(e.szExeFile)});
  }
  return list;
}

}  // namespace

bool IsAdmin() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  KernelHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

bool IsService() {
  const std::vector<ProcessEntry> list = processList();
  const std::optional<ProcessEntry> parent = parentOf(list, GetCurrentProcessId());
  if (!parent) return false;
  DWORD session = 0;
  std::optional<std::uint32_t> known;
  if (ProcessIdToSessionId(parent->pid, &session)) known = session;
  return isServiceManager(parent->exeName, known);
}

// Until the service manager is wired up: nothing installed.
std::string InstalledPath() { return "C:\\Program Files\\VelmoraAgent\\velmora-agent.exe"; }

Restarted Restart() { return {}; }

std::string State() { return "not installed"; }

}  // namespace velmora::service
