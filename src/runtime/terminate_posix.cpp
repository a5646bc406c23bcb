#include <exception>

#include "runtime/terminate.h"

namespace {

// The shared C++ library keeps its own handler until told otherwise; set before
// main so both builds end the same way.
const std::terminate_handler kPrevious = std::set_terminate(velmora::runtime::Terminate);

}  // namespace
