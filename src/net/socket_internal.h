#pragma once

// What the socket files of both platforms share.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/socket.h"

namespace velmora::net::detail {

// "lookup <host>: <why>", a net::NetError of kind kOther.
Error LookupFailure(const std::string& host, std::string_view why);

// How long a wait for deadline may block, in whole milliseconds rounded up (so
// that it never ends just before the deadline) and at most 2^30; none once the
// deadline has passed.
std::optional<int> WaitMillis(Deadline deadline);

}  // namespace velmora::net::detail
