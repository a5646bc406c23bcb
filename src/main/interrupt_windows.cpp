#include <windows.h>

#include "base/handle_windows.h"
#include "base/thread.h"
#include "main/interrupt.h"

namespace velmora::cli {

namespace {

// Set by the console's control handler, which takes no context. Not owned here: the
// waiting thread owns the event and waits on it until the process ends.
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
  // The event and the handler live as long as the process does. Without them
  // Ctrl+C keeps its default: the process ends at once, without a last report.
  KernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  HANDLE raised = event.get();
  // The waiter first: without it a handled Ctrl+C would reach no one.
  Thread waiter;
  if (waiter.Start([event = std::move(event), fn = std::move(on_first)] {
        if (WaitForSingleObject(event.get(), INFINITE) == WAIT_OBJECT_0) fn();
      })) {
    return;
  }
  waiter.detach();
  g_interrupted = raised;
  // Should the handler fail, the waiter waits for good on an event that nothing
  // sets; Ctrl+C keeps its default.
  (void)SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

}  // namespace velmora::cli
