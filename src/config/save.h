#pragma once

// The steps of Save that tests replace to reach its failure paths.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace velmora::config {

struct SaveSteps {
  std::function<Error(const std::string& dir)> protectDir;
  std::function<Error(const std::string& file)> protectFile;
  std::function<Error(const std::string& from, const std::string& to)> rename;
  // The number in the temporary file's name.
  std::function<std::uint32_t()> random;
};

// The real steps: protectDir, protectFile, renameFile, a random device.
SaveSteps realSaveSteps();

// Save with the given steps.
[[nodiscard]] Error save(const std::string& path, const Config& c, const SaveSteps& steps);

}  // namespace velmora::config
