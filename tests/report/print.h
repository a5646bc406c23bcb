#pragma once

#include <ostream>

#include "report/report.h"

namespace velmora::report {

// Failure messages show a report as the dashboard would see it.
inline void PrintTo(const Report& r, std::ostream* os) { *os << ToJSON(r); }

}  // namespace velmora::report
