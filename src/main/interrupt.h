#pragma once

#include <functional>

namespace velmora::cli {

// Subscribes to the console's interrupt (Ctrl+C and Ctrl+Break on Windows; SIGINT
// and SIGTERM natively) for the rest of the process. on_first runs once, in a
// thread of its own, at the first interrupt; later interrupts are swallowed, so
// they can't cut the last report short. Call once, before other threads start.
void OnFirstInterrupt(std::function<void()> on_first);

}  // namespace velmora::cli
