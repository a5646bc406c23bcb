#pragma once

// For the Windows socket files only.

#include <winsock2.h>

#include "base/unique_handle.h"

namespace velmora::net {

struct SocketTraits {
  using Type = SOCKET;
  static SOCKET Invalid() noexcept { return INVALID_SOCKET; }
  static void Close(SOCKET s) noexcept { closesocket(s); }
};

struct WsaEventTraits {
  using Type = WSAEVENT;
  static WSAEVENT Invalid() noexcept { return WSA_INVALID_EVENT; }
  static void Close(WSAEVENT e) noexcept { WSACloseEvent(e); }
};

// A Winsock socket; INVALID_SOCKET owns nothing.
using Socket = UniqueHandle<SocketTraits>;
// An event of WSACreateEvent; WSA_INVALID_EVENT owns nothing.
using WsaEvent = UniqueHandle<WsaEventTraits>;

}  // namespace velmora::net
