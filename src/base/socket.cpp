/*
 * Each error is built on first call and the same object returned afterwards.
 */
#include "base/socket.h"

namespace velmora::net {

const Error& TimedOut() {
  static const Error e("i/o timeout");
  return e;
}

const Error& Woken() {
  static const Error e("operation was canceled");
  return e;
}

}  // namespace velmora::net
