// A small helper of the end-to-end tests, for what Wine's sc.exe can't do: asks
// the service control manager about one service and prints the status it gives.
//
//   scm_probe interrogate NAME   ControlService with SERVICE_CONTROL_INTERROGATE
//   scm_probe query NAME         QueryServiceStatusEx
//
// Prints "state=4 accepts=0x45 exit=0 hint=0" (and " pid=N" for query), or
// "error N" with the Win32 error code; the exit status is 0 or 1 to match.

#include <cstdio>
#include <cwchar>

#include "base/handle_windows.h"

namespace {

int Fail() {
  std::printf("error %lu\n", GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scm_probe interrogate|query NAME\n");
    return 2;
  }
  velmora::ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Fail();
  velmora::ServiceHandle service(
      OpenServiceW(manager.get(), argv[2], SERVICE_INTERROGATE | SERVICE_QUERY_STATUS));
  if (!service) return Fail();
  if (std::wcscmp(argv[1], L"interrogate") == 0) {
    SERVICE_STATUS s{};
    if (!ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &s)) return Fail();
    std::printf("state=%lu accepts=0x%lx exit=%lu hint=%lu\n", s.dwCurrentState,
                s.dwControlsAccepted, s.dwWin32ExitCode, s.dwWaitHint);
    return 0;
  }
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                            sizeof s, &needed)) {
    return Fail();
  }
  std::printf("state=%lu accepts=0x%lx exit=%lu hint=%lu pid=%lu\n", s.dwCurrentState,
              s.dwControlsAccepted, s.dwWin32ExitCode, s.dwWaitHint, s.dwProcessId);
  return 0;
}
