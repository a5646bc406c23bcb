#include "base/fs.h"

#include <string>

namespace velmora::fs {

namespace {

bool IsSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

// Length of the Windows volume at the start of path: "C:", "\\host\share",
// "\\?\C:", "\\?\UNC\host\share"; 0 natively or when there is none.
std::size_t VolumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows) return 0;
  auto sep = [&](std::size_t i) { return i < path.size() && IsSeparator(path[i], style); };
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 2 && path[1] == ':' && is_letter(path[0])) return 2;
  if (!(sep(0) && sep(1))) return 0;
  // The end of the element that starts at i.
  auto element_end = [&](std::size_t i) {
    while (i < path.size() && !IsSeparator(path[i], style)) ++i;
    return i;
  };
  if (path.size() >= 3 && (path[2] == '?' || path[2] == '.') && sep(3)) {
    std::size_t i = 4;
    if (path.size() >= i + 2 && path[i + 1] == ':' && is_letter(path[i])) return i + 2;
    std::size_t end = element_end(i);
    std::string_view first = path.substr(i, end - i);
    if (first.size() == 3 && (first[0] == 'U' || first[0] == 'u') &&
        (first[1] == 'N' || first[1] == 'n') && (first[2] == 'C' || first[2] == 'c') && sep(end)) {
      std::size_t host = element_end(end + 1);
      return sep(host) ? element_end(host + 1) : host;
    }
    return end;
  }
  // \\host\share
  std::size_t host = element_end(2);
  if (host == 2 || !sep(host)) return 0;
  std::size_t share = element_end(host + 1);
  return share == host + 1 ? 0 : share;
}

}  // namespace

Error NotRegularFile() {
  return Error::WithDetail("not a regular file", SystemError(SystemError::Kind::kNotFile, 0));
}

Error TooLarge(std::size_t max_bytes) {
  return Error::WithDetail("larger than " + std::to_string(max_bytes) + " bytes",
                           SystemError(SystemError::Kind::kTooLarge, 0));
}

Error NotAFolder(std::string_view path) {
  return Error::WithDetail(std::string(path) + " isn't a folder",
                           SystemError(SystemError::Kind::kNotFolder, 0));
}

bool IsKind(const Error& e, SystemError::Kind k) {
  const SystemError* s = e.As<SystemError>();
  return s != nullptr && s->kind == k;
}

std::string DirOf(std::string_view path, PathStyle style) {
  std::size_t vol = VolumeLength(path, style);
  std::size_t end = path.size();
  while (end > vol && !IsSeparator(path[end - 1], style)) --end;
  // Drop the separators before the name, keeping a root separator.
  std::size_t keep = end;
  while (keep > vol + 1 && IsSeparator(path[keep - 1], style)) --keep;
  std::string dir(path.substr(0, keep));
  if (keep == vol) {
    // No folder part after the volume: the volume's root when it is a UNC
    // share, the current folder otherwise.
    dir += vol > 2 ? "" : ".";
  }
  return dir;
}

std::string JoinPath(std::string_view dir, std::string_view name, PathStyle style) {
  if (dir.empty()) return std::string(name);
  std::size_t end = dir.size();
  while (end > 0 && IsSeparator(dir[end - 1], style)) --end;
  std::string out(dir.substr(0, end));
  out += style == PathStyle::kWindows ? '\\' : '/';
  out += name;
  return out;
}

Error MakeDirs(const std::string& dir) {
  if (std::optional<bool> d = IsDir(dir)) return *d ? Error() : NotAFolder(dir);
  // DirOf drops the separators before the name, so a file on the way is named
  // without them.
  const std::string parent = DirOf(dir);
  if (parent != dir) {
    if (Error e = MakeDirs(parent)) return e;
  }
  Error e = MakeDir(dir);
  // "a/." and a folder made meanwhile by someone else are there all the same.
  if (e && IsDir(dir).value_or(false)) return {};
  return e;
}

}  // namespace velmora::fs
