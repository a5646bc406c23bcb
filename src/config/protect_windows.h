#pragma once

// For Windows files only: the call under SetDacl, which tests record, since Wine
// keeps neither the DACL nor the owner it is given.

#include "base/handle_windows.h"
// After windows.h:
#include <aclapi.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace velmora::config {

// SetNamedSecurityInfoW on a file object (SE_FILE_OBJECT) with no group and no
// SACL: the security information, the owner (nullptr leaves it) and the DACL.
// Gives the Win32 error code, ERROR_SUCCESS on success.
using SetSecurity = std::function<DWORD(const std::wstring& path, SECURITY_INFORMATION info,
                                        PSID owner, PACL dacl)>;

// SetDacl through set instead of the system's SetNamedSecurityInfoW.
[[nodiscard]] Error SetDacl(const std::string& path, const std::string& sddl_text,
                            const SetSecurity& set);

}  // namespace velmora::config
