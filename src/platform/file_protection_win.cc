#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/file_protection.h"
#include "platform/win_internal.h"

namespace vorel {
namespace {

// SYSTEM and Administrators with full control, inherited by sub-folders and files, in that order,
// not merged with any list the folder had.
struct AdminsOnly {
  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE admins[SECURITY_MAX_SID_SIZE];
  PACL acl = nullptr;
  ~AdminsOnly() {
    if (acl) ::LocalFree(acl);
  }
};

Error buildAdminsOnly(AdminsOnly& out) {
  DWORD size = sizeof out.system;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, out.system, &size)) {
    Error err = makeError(win::errorText(::GetLastError()));
    return wrapf(err, "system sid: {}", err);
  }
  size = sizeof out.admins;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, out.admins, &size)) {
    Error err = makeError(win::errorText(::GetLastError()));
    return wrapf(err, "administrators sid: {}", err);
  }
  EXPLICIT_ACCESSW entries[2] = {};
  PSID sids[2] = {out.system, out.admins};
  for (int i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = GENERIC_ALL;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  DWORD rc = ::SetEntriesInAclW(2, entries, nullptr, &out.acl);
  if (rc != ERROR_SUCCESS) {
    Error err = makeError(win::errorText(rc));
    return wrapf(err, "build acl: {}", err);
  }
  return Error();
}

}  // namespace

Error RestrictToAdmins(const std::string& folder) {
  AdminsOnly rule;
  if (Error err = buildAdminsOnly(rule)) return err;
  std::wstring path = win::widen(folder);
  DWORD rc = ::SetNamedSecurityInfoW(
      path.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, rule.admins,
      nullptr, rule.acl, nullptr);
  if (rc == ERROR_SUCCESS) return Error();
  // Without the right to take ownership, the access list alone still keeps others out; only this
  // second attempt's outcome is reported.
  rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               rule.acl, nullptr);
  if (rc == ERROR_SUCCESS) return Error();
  return makeError(win::errorText(rc));  // the second call's error as the system words it
}

namespace win {

Result<std::string> restrictedFolderSddl() {
  AdminsOnly rule;
  if (Error err = buildAdminsOnly(rule)) return err;
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorOwner(&sd, rule.admins, FALSE) || !::SetSecurityDescriptorDacl(&sd, TRUE, rule.acl, FALSE) ||
      !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return systemError("build", "security descriptor", ::GetLastError());
  }
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(&sd, SDDL_REVISION_1,
                                                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                              &text, nullptr)) {
    return systemError("render", "security descriptor", ::GetLastError());
  }
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace win
}  // namespace vorel
