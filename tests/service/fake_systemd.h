#pragma once

// A recording stand-in for Linux under systemd: it keeps the unit files, the
// accounts and the unit's state in memory, answers systemctl, useradd, userdel and
// groupdel as they would, writes every call down in order, and fails the program
// a test names.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/systemd.h"

namespace velmora::fakes {

class FakeLinux final : public service::systemd::Linux {
 public:
  using Account = service::systemd::Account;
  using Ran = service::systemd::Ran;

  bool booted = true;
  std::string self = "/home/ada/Downloads/velmora-agent";
  std::map<std::string, std::string> files;  // path → text ("->target" for a link)
  std::map<std::string, Account> users;
  std::set<std::string> groups;
  // The unit as systemd sees it.
  bool loaded = false, enabled = false;
  std::string active = "inactive", sub = "dead";
  // "systemctl start" (the program's name and its first word) → how it fails.
  std::map<std::string, Ran> fails;

  std::vector<std::string> calls;

  Result<Ran> Run(std::span<const std::string> argv, std::chrono::seconds) override {
    std::string line;
    for (const std::string& w : argv) line += (line.empty() ? "" : " ") + w;
    calls.push_back(line);
    const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
    const std::string verb = argv.size() > 1 ? argv[1] : "";
    if (auto f = fails.find(name + " " + verb); f != fails.end()) return f->second;
    if (name == "systemctl") return Systemctl(argv);
    if (name == "useradd") {
      const std::string& user = argv.back();
      bool own_group = false;
      for (const std::string& w : argv) own_group = own_group || w == "--user-group";
      users[user] = Account{998, 998, "/usr/sbin/nologin"};
      if (own_group) groups.insert(user);
      return Ran{};
    }
    if (name == "userdel") {
      users.erase(argv.back());
      groups.erase(argv.back());
      return Ran{};
    }
    if (name == "groupdel") {
      groups.erase(argv.back());
      return Ran{};
    }
    return Ran{127, "", "no such program"};
  }

  bool Booted() override { return booted; }
  std::optional<Account> User(std::string_view name) override {
    auto it = users.find(std::string(name));
    if (it == users.end()) return std::nullopt;
    return it->second;
  }
  bool HasGroup(std::string_view name) override { return groups.contains(std::string(name)); }
  Result<std::string> SelfPath() override { return self; }
  Result<std::optional<std::string>> ReadFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error WriteFile(const std::string& path, std::string_view text) override {
    calls.push_back("write " + path);
    files[path] = std::string(text);
    return {};
  }
  Error CopyExecutable(const std::string& from, const std::string& to) override {
    calls.push_back("copy " + from + " " + to);
    files[to] = "binary";
    return {};
  }
  Error Remove(const std::string& path) override {
    calls.push_back("remove " + path);
    files.erase(path);
    return {};
  }

  // The Machine that install and uninstall get, its settings step recorded.
  service::systemd::Machine Machine() {
    return {*this, [this] {
              calls.push_back("protect settings");
              return Error();
            }};
  }

  // A unit there as install would have left it: file, user, enabled and running.
  void Installed(const std::string& exe = std::string(service::systemd::kInstalledPath)) {
    files[std::string(service::systemd::kUnitPath)] = service::systemd::UnitText(exe);
    files[exe] = "binary";
    users["velmora-agent"] = Account{998, 998, "/usr/sbin/nologin"};
    groups.insert("velmora-agent");
    loaded = enabled = true;
    active = "active";
    sub = "running";
  }

 private:
  bool HasUnitFile() const {
    return files.contains(std::string(service::systemd::kUnitPath)) ||
           files.contains(std::string(service::systemd::kPackageUnitPath));
  }

  Ran Systemctl(std::span<const std::string> argv) {
    const std::string& verb = argv[1];
    if (verb == "show") {
      const bool found = loaded;
      return Ran{0,
                 "LoadState=" + std::string(found ? "loaded" : "not-found") +
                     "\nActiveState=" + active + "\nSubState=" + sub +
                     "\nUnitFileState=" + (found ? (enabled ? "enabled" : "disabled") : "") + "\n",
                 ""};
    }
    if (verb == "daemon-reload") {
      loaded = HasUnitFile();
      return Ran{};
    }
    if (!loaded && verb != "reset-failed") {
      return Ran{
          5, "",
          "Failed to " + verb + " velmora-agent.service: Unit velmora-agent.service not found."};
    }
    if (verb == "enable") enabled = true;
    if (verb == "disable") enabled = false;
    if (verb == "start" || verb == "restart") {
      active = "active";
      sub = "running";
    }
    if (verb == "stop" || (verb == "disable" && argv[2] == "--now")) {
      active = "inactive";
      sub = "dead";
    }
    return Ran{};
  }
};

}  // namespace velmora::fakes
