#pragma once

// Natively the settings folder and file are root's, and readable by the service's
// group once install has made it: the stand-in of the DACL's entry for the
// service.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::config {

// The system group of the service's user.
inline constexpr std::string_view kServiceGroup = "velmora-agent";

// The id of the group called name; absent while there is no such group.
std::optional<unsigned> GroupId(std::string_view name);

// The id of kServiceGroup; absent while there is no such group.
std::optional<unsigned> ServiceGroup();

// Gives the folder mode 0750 (anything else 0640) and the group `group`; without
// a group, 0700 and 0600 and the group as it is.
[[nodiscard]] Error ProtectPath(const std::string& path, std::optional<unsigned> group);

}  // namespace velmora::config
