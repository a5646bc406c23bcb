#include <windows.h>

#include <atomic>

#include "base/thread.h"
#include "main/interrupt.h"

namespace velmora::cli {

namespace {

// The event that Ctrl+C sets and the waiting thread waits on, made by the
// subscription and never closed: every later Ctrl+C still sets it, and a handle
// closed after the first would by then name whatever Windows has given it to.
std::atomic<HANDLE> g_interrupted{nullptr};

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      (void)SignalInterrupt();
      return TRUE;  // handled: the process goes on to send its last report
    default:
      return FALSE;  // closing the window or logging off ends the process at once
  }
}

}  // namespace

bool SignalInterrupt() {
  HANDLE event = g_interrupted.load();
  return event != nullptr && SetEvent(event) != FALSE;
}

void HoldInterrupts() {}

void OnFirstInterrupt(std::function<void()> on_first) {
  // The event and the handler live as long as the process does. Without them
  // Ctrl+C keeps its default: the process ends at once, without a last report.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return;
  // The waiter first: without it a handled Ctrl+C would reach no one.
  Thread waiter;
  if (waiter.Start([event, fn = std::move(on_first)] {
        if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) fn();
      })) {
    CloseHandle(event);  // nothing else knows it yet
    return;
  }
  waiter.detach();
  g_interrupted.store(event);
  // Should the handler fail, the waiter waits for good on an event that nothing
  // sets; Ctrl+C keeps its default.
  (void)SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

}  // namespace velmora::cli
