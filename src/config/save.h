#pragma once

// The steps of Save that tests replace to reach its failure paths and to see what
// it asks of the system.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "config/config.h"

namespace velmora::config {

struct SaveSteps {
  // What a path names, its last name not followed (fs::LookAt).
  std::function<Result<fs::Entry>(const std::string& path)> look;
  // Makes the agent's own folder private (ProtectDir).
  std::function<Error(const std::string& dir)> protect_dir;
  std::function<Error(const std::string& file)> protect_file;
  // Creates the temporary file exclusively, with the security of the SDDL text
  // (fs::CreateNew).
  std::function<Result<fs::NewFile>(const std::string& path, const std::string& security)> create;
  std::function<Error(const std::string& from, const std::string& to)> rename;
  // The number in the temporary file's name.
  std::function<std::uint32_t()> random;
  // The folder of the default settings path: the agent's own, whoever made it.
  std::string default_dir;
};

// The real steps: LookAt, ProtectDir, ProtectFile, CreateNew, RenameFile, the
// system's random source, and the folder of DefaultPath().
SaveSteps RealSaveSteps();

// Save and PrepareSave with the given steps.
[[nodiscard]] Error Save(const std::string& path, const Config& c, const SaveSteps& steps);
[[nodiscard]] Error PrepareSave(const std::string& path, const SaveSteps& steps);

// Whether name is one of Save's temporary files: ".config-", one to ten decimal
// digits, ".json".
bool IsTemporaryName(std::string_view name);

}  // namespace velmora::config
