/*
 * Gives the native build's settings path, fixed whatever the environment holds.
 */
#include "config/config.h"

namespace velmora::config {

std::string DefaultPath() { return "/etc/velmora-agent/config.json"; }

}  // namespace velmora::config
