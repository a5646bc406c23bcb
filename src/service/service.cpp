#include "service/service.h"

namespace velmora::service {

namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<ProcessEntry> parentOf(std::span<const ProcessEntry> processes, std::uint32_t self) {
  std::optional<std::uint32_t> parent;
  for (const ProcessEntry& p : processes) {
    if (p.pid == self) {
      parent = p.parentPid;
      break;
    }
  }
  if (!parent) return std::nullopt;
  for (const ProcessEntry& p : processes) {
    if (p.pid == *parent) return p;
  }
  return std::nullopt;
}

bool isServiceManager(std::string_view exeName, std::optional<std::uint32_t> session) {
  return session.has_value() && *session == 0 && equalFoldAscii(exeName, "services.exe");
}

}  // namespace velmora::service
