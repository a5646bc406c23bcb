#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logx/logger.h"

namespace velmora::fakes {

// A logger that keeps its lines, "warning: " or "error: " before the message of a
// warning or an error, for tests to compare.
class LogLines : public logx::Logger {
 public:
  void Error(std::string_view m) override { Add("error: ", m); }
  void Info(std::string_view m) override { Add("", m); }
  void Warning(std::string_view m) override { Add("warning: ", m); }

  std::vector<std::string> get() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void Add(std::string_view prefix, std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(prefix) + std::string(m));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::fakes
