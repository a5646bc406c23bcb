#pragma once

// For the socket files only, included after their system headers: sockaddr_in
// and sockaddr_in6 have the same fields under POSIX and Winsock, so the
// conversions to and from an Endpoint are written once.

#include <cstddef>
#include <cstring>

#include "net/socket.h"

namespace velmora::net::detail {

inline Endpoint ToEndpoint(const sockaddr* sa) {
  Endpoint ip;
  ip.v6 = sa->sa_family == AF_INET6;
  if (ip.v6) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  } else {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  }
  return ip;
}

// The socket address of to in *out, and its length.
inline std::size_t ToSockaddr(const Endpoint& to, sockaddr_storage* out) {
  *out = {};
  if (to.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(to.port);
    std::memcpy(&a->sin6_addr, to.bytes.data(), 16);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(to.port);
  std::memcpy(&a->sin_addr, to.bytes.data(), 4);
  return sizeof *a;
}

}  // namespace velmora::net::detail
