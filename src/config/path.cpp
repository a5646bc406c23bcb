/*
 * Builds the Windows settings path, naming the Windows path style at each join so that the
 * separators don't depend on the build's platform.
 */
#include "base/fs.h"
#include "base/product.h"
#include "config/config.h"

namespace velmora::config {

std::string ProgramDataPath(std::string_view program_data) {
  std::string_view base = program_data.empty() ? std::string_view("C:\\ProgramData") : program_data;
  return fs::JoinPath(fs::JoinPath(base, product::kFolderName, fs::PathStyle::kWindows),
                      "config.json", fs::PathStyle::kWindows);
}

}  // namespace velmora::config
