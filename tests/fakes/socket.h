#pragma once

#include <cstddef>
#include <cstdint>

#include "base/unique_handle.h"

// The few socket calls the fake servers need, over POSIX sockets or Winsock. All
// sockets are non-blocking; waits go through Wait, which a wake socket interrupts,
// so a server can stop every thread at once.
namespace velmora::fakes::sock {

using Handle = std::intptr_t;
inline constexpr Handle kInvalid = -1;

struct SocketTraits {
  using Type = Handle;
  static constexpr Handle Invalid() noexcept { return kInvalid; }
  // closesocket on Winsock, close on POSIX.
  static void Close(Handle h) noexcept;
};
// An owned socket; kInvalid owns nothing.
using Socket = UniqueHandle<SocketTraits>;

// A listening socket on 127.0.0.1 with an ephemeral port (invalid on failure).
Socket Listen(std::uint16_t* port);
// The next pending connection, or an invalid socket when there is none.
Socket Accept(const Socket& listener);

// Two connected sockets: a byte written to `signal` makes `wait` readable for good
// (nobody reads it), which wakes every Wait that watches `wait`.
struct WakePair {
  Socket signal;
  Socket wait;
};
WakePair MakeWakePair();
void Signal(const WakePair& w);

enum class Io { kReady, kWoken, kTimeout };
// Waits until s is readable (writable when `write`), wake is readable, or timeout_ms
// passes (negative: no limit). s may be invalid to wait on wake alone.
Io Wait(const Socket& s, bool write, const Socket& wake, int timeout_ms);

// Non-blocking transfers: bytes moved, 0 for an orderly close (Recv only),
// kWouldBlock, or kFailed.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;
long Recv(const Socket& s, char* buf, std::size_t len);
long Send(const Socket& s, const char* buf, std::size_t len);

// Ends both directions, so the peer sees the close at once.
void Shutdown(const Socket& s);

}  // namespace velmora::fakes::sock
