/*
 * Move assignment resets this socket first, then takes the source's handle, leaving kInvalid.
 */
#include "fakes/socket.h"

namespace velmora::fakes::sock {

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    reset();
    h_ = o.h_;
    o.h_ = kInvalid;
  }
  return *this;
}

}  // namespace velmora::fakes::sock
