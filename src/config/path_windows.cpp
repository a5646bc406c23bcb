#include "base/env.h"
#include "config/config.h"

namespace velmora::config {

std::string DefaultPath() { return programDataPath(getenvUtf8("ProgramData")); }

}  // namespace velmora::config
