#include <windows.h>

#include <mutex>
#include <thread>

#include "main/interrupt.h"

namespace velmora::cli {

namespace {

HANDLE g_interrupted = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(g_interrupted);
      return TRUE;  // handled: the process goes on to send its last report
    default:
      return FALSE;  // closing the window or logging off ends the process at once
  }
}

}  // namespace

void HoldInterrupts() {}

void OnFirstInterrupt(std::function<void()> on_first) {
  // The event and the handler live as long as the process does.
  g_interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_interrupted == nullptr) return;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  std::thread([fn = std::move(on_first)] {
    if (WaitForSingleObject(g_interrupted, INFINITE) == WAIT_OBJECT_0) fn();
  }).detach();
}

}  // namespace velmora::cli
