#include <unistd.h>

#include "service/service.h"

namespace velmora::service {

bool IsAdmin() { return geteuid() == 0; }

bool IsService() { return false; }

// No service manager on this system: nothing is installed, so nothing restarts.
std::string InstalledPath() { return "/usr/local/lib/velmora-agent/velmora-agent"; }

Restarted Restart() { return {}; }

std::string State() { return "not installed"; }

}  // namespace velmora::service
