#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::config {

// The service whose per-service SID may read the settings.
inline constexpr std::string_view kServiceName = "VelmoraAgent";

// The per-service SID of a service ("S-1-5-80-" and five numbers), as Windows
// derives it: SHA-1 of the upper-cased name in UTF-16LE, read as five
// little-endian 32-bit numbers. Computed afresh each call; never fails.
std::string ServiceSID(std::string_view name);

// The protected DACL in SDDL: full access for SYSTEM and Administrators, read for
// the service SID, each entry with the given inheritance flags ("OICI" for the
// folder, "" for the file).
std::string Sddl(std::string_view inherit, std::string_view sid);

// The settings folder's security in SDDL: the Administrators as its owner, so that
// whoever made the folder keeps no way back in, and the folder's DACL.
std::string FolderSecurity();
// The settings file's: the file's DACL (its owner is whoever creates it).
std::string FileSecurity();

// Creates the folder and any missing parents, then makes it the agent's own:
// natively CheckOwner and mode 0700, on Windows FolderSecurity().
[[nodiscard]] Error ProtectDir(const std::string& dir);
// Gives the file FileSecurity().
[[nodiscard]] Error ProtectFile(const std::string& file);
// Replaces the DACL of the file or folder at path with the one of sddl_text, as a
// protected DACL (nothing inherited), and its owner when sddl_text names one;
// group and SACL stay as they are. Natively the stand-in sets mode 0700 on a
// folder and 0600 on anything else.
[[nodiscard]] Error SetDacl(const std::string& path, const std::string& sddl_text);

// Natively: a folder that belongs to a user other than root (or this process's
// own user) is refused with a text that names them and how to mend it. On
// Windows nothing is refused: ProtectDir makes the Administrators the owner.
[[nodiscard]] Error CheckOwner(const std::string& dir);

// Building blocks of ServiceSID, one implementation per platform (BCrypt and
// the invariant upper-casing on Windows, libcrypto and C.UTF-8 natively).
using Digest = std::array<std::uint8_t, 20>;
Digest Sha1(std::span<const std::uint8_t> bytes);
std::u16string UpperCase(std::u16string_view name);
// "S-1-5-80" and the digest's five little-endian numbers.
std::string SidFromDigest(const Digest& digest);

// A number to make a temporary file's name unlikely to be taken (the file is still
// created exclusively): the system's random source on Windows, std::random_device
// natively.
std::uint32_t RandomNumber();

}  // namespace velmora::config
