#include "base/fs.h"
#include "base/product.h"
#include "config/config.h"

namespace velmora::config {

std::string programDataPath(std::string_view program_data) {
  std::string_view base = program_data.empty() ? std::string_view("C:\\ProgramData") : program_data;
  return fs::joinPath(fs::joinPath(base, product::kFolderName, fs::PathStyle::kWindows),
                      "config.json", fs::PathStyle::kWindows);
}

}  // namespace velmora::config
