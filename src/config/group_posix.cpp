/*
 * Looks up system groups by name and sets a path's group and mode. The id from ServiceGroup is
 * what ProtectPath takes as its group, and an absent id selects the owner-only modes, so a missing
 * group narrows access instead of failing.
 */
#include "config/group_posix.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"

namespace velmora::config {

std::optional<unsigned> GroupId(std::string_view name) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  const std::string n(name);
  // An unknown name returns 0 with found left null, so both are tested. A failed lookup, such as
  // an entry too large for buf, also counts as no group.
  if (::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return gr.gr_gid;
}

std::optional<unsigned> ServiceGroup() { return GroupId(kServiceGroup); }

Error ProtectPath(const std::string& path, std::optional<unsigned> group) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fs::SystemFailure("chmod", path, static_cast<unsigned long>(errno));
  }
  const bool dir = S_ISDIR(st.st_mode);
  // The group first: the group's read bit never reaches another group.
  if (group && ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*group)) != 0) {
    return fs::SystemFailure("chown", path, static_cast<unsigned long>(errno));
  }
  const mode_t mode = group ? (dir ? 0750 : 0640) : (dir ? 0700 : 0600);
  if (::chmod(path.c_str(), mode) != 0) {
    return fs::SystemFailure("chmod", path, static_cast<unsigned long>(errno));
  }
  return {};
}

}  // namespace velmora::config
