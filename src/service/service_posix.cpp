#include <unistd.h>

#include "service/service.h"

namespace velmora::service {

bool IsAdmin() { return geteuid() == 0; }

bool IsService() { return false; }

}  // namespace velmora::service
