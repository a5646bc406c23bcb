/*
 * Finds a process's parent in a process list and decides whether a name and session are the
 * service control manager's. Both functions use only their arguments, so the caller gathers the
 * process list and session beforehand.
 */
#include "service/service.h"

#include "base/text.h"

namespace velmora::service {

std::optional<ProcessEntry> ParentOf(std::span<const ProcessEntry> processes, std::uint32_t self) {
  std::optional<std::uint32_t> parent;
  for (const ProcessEntry& p : processes) {
    if (p.pid == self) {
      parent = p.parent_pid;
      break;
    }
  }
  if (!parent) return std::nullopt;
  // A second pass is needed because the parent may stand before or after its child in the list.
  for (const ProcessEntry& p : processes) {
    if (p.pid == *parent) return p;
  }
  return std::nullopt;
}

bool IsServiceManager(std::string_view exe_name, std::optional<std::uint32_t> session, bool wine) {
  if (!text::EqualFoldAscii(exe_name, "services.exe")) return false;
  return wine || (session.has_value() && *session == 0);
}

}  // namespace velmora::service
