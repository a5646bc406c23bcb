#pragma once

#include <functional>

namespace velmora::cli {

// Natively, holds SIGINT and SIGTERM back in this thread and every thread it starts
// from now on, so that only the subscription below takes them; until then one of
// them ends the process, as it would have unheld. Does nothing on Windows, where
// Ctrl+C ends the process until the subscription. Call before any other thread
// starts.
void HoldInterrupts();

// Subscribes to the console's interrupt (Ctrl+C and Ctrl+Break on Windows; SIGINT
// and SIGTERM natively) for the rest of the process. on_first runs once, in a
// thread of its own, at the first interrupt; later interrupts are swallowed, so
// they can't cut the last report short. Call once.
void OnFirstInterrupt(std::function<void()> on_first);

#ifdef _WIN32
// What Ctrl+C and Ctrl+Break do once subscribed: set the event that the waiting
// thread waits on, which lasts as long as the process. False before the
// subscription, or when the event can't be set.
bool SignalInterrupt();
#endif

}  // namespace velmora::cli
