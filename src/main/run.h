#pragma once

#include <functional>
#include <memory>

#include "agent/agent.h"
#include "base/error.h"
#include "config/config.h"
#include "logx/logger.h"

namespace velmora::cli {

// The readers of one run, and the closer of the GPU reader, which the caller calls
// exactly once after the last use of the collector.
struct Readers {
  std::shared_ptr<agent::Collector> collector;
  std::function<void()> close_gpus;
  Error gpu_err;  // why there are no GPU readings; never stops the assembly
};
Readers Collector(const config::Config& settings);

struct Assembly {
  std::unique_ptr<agent::Agent> agent;
  std::function<void()> close_gpus;
};
// Reads the settings file and builds the loop around the readers. On an error of
// the settings file nothing has been logged and there is no agent. settingsRead,
// when given, runs once the file has been read, before anything is logged.
[[nodiscard]] Result<Assembly> NewAgent(std::shared_ptr<logx::Logger> log,
                                        const std::function<void()>& settings_read = {});

// The "run" command: reports from this console until Ctrl+C.
[[nodiscard]] Error RunConsole();

}  // namespace velmora::cli
