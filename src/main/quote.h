#pragma once

#include <string>
#include <string_view>

namespace velmora::cli {

// The %q form of a text: double quotes, a backslash before " and \, the usual
// escapes (\a \b \f \n \r \t \v), \xNN for a byte that is not UTF-8 and for other
// ASCII controls, \uNNNN or \UNNNNNNNN for other characters that do not print.
// Printable characters beyond ASCII stay as they are.
//
// A stand-in for text::Quote of base until that is built; its idea of what prints
// covers controls, separators, format characters, private use and noncharacters,
// not unassigned code points.
std::string quote(std::string_view s);

}  // namespace velmora::cli
