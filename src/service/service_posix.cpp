#include <unistd.h>

#include "service/event_log.h"
#include "service/handler.h"
#include "service/service.h"

namespace velmora::service {

bool IsAdmin() { return geteuid() == 0; }

bool IsService() { return false; }

// No service manager on this system: nothing is installed, so nothing restarts
// and nothing is removed.
std::string InstalledPath() { return "/usr/local/lib/velmora-agent/velmora-agent"; }

Result<std::string> Install() { return Fail("installing the service needs Windows"); }

Error Uninstall() { return {}; }

Restarted Restart() { return {}; }

std::string State() { return "not installed"; }

Result<std::shared_ptr<EventLog>> OpenEventLog() { return Fail("the Event Log needs Windows"); }

Error Run(Loop) { return Error("the service mode needs Windows"); }

}  // namespace velmora::service
