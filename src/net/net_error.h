#pragma once

#include "base/error.h"

namespace velmora::net {

// What kind of failure a transport error is. Callers recognise it with
// Error::As<NetError>(); the error's text says what happened in words.
struct NetError : ErrorDetail {
  enum Kind { kTimeout, kCancelled, kRefused, kOther };
  Kind kind = kOther;
  explicit NetError(Kind k) : kind(k) {}
};

}  // namespace velmora::net
