#pragma once

// What the tests of pair, config and status share: a system whose answers the test
// chooses, with the settings file in a folder of the test's own.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/temp_dir.h"
#include "main/commands.h"

namespace velmora::cli::testing {

// What Restart answers.
inline service::Restarted Restarts(bool installed, Error err = Error()) {
  service::Restarted r;
  r.installed = installed;
  r.err = std::move(err);
  return r;
}

struct FakeSystem {
  config::testing::TempDir dir;
  std::string path = dir.Path("config.json");
  bool elevated = true;
  service::Restarted restart_answer;
  int restarts = 0;
  std::set<std::string> answering;  // usual addresses that answer a probe
  std::vector<std::string> probed;

  System get() {
    System s;
    s.elevated = [this] { return elevated; };
    s.restart = [this] {
      ++restarts;
      return restart_answer;
    };
    s.service_state = [] { return std::string("stopped"); };
    s.hostname = [] { return std::string("render-box"); };
    s.settings_path = [this] { return path; };
    s.choose.probe = [this](const Context&, App, const std::string& address) {
      probed.push_back(address);
      return answering.count(address) > 0;
    };
    return s;
  }

  // The settings file's bytes, "" when there is none.
  std::string File() const { return config::testing::ReadBytes(path); }
  void Write(std::string_view bytes) const { config::testing::WriteBytes(path, bytes); }
};

// A command's run with both streams captured.
struct Ran {
  Error err;
  std::string out;
  std::string err_text;  // what the flag set wrote to standard error
};

template <class F>
Ran Capture(F command, const std::vector<std::string>& words) {
  Ran r;
  Output io{[&](std::string_view s) { r.out += s; }, [&](std::string_view s) { r.err_text += s; }};
  r.err = command(words, io);
  return r;
}

}  // namespace velmora::cli::testing
