/*
 * Takes the base folder from the environment and leaves the empty case to ProgramDataPath.
 */
#include "base/env.h"
#include "config/config.h"

namespace velmora::config {

std::string DefaultPath() { return ProgramDataPath(GetenvUtf8("ProgramData")); }

}  // namespace velmora::config
