#include <windows.h>

#include "platform/elevation.h"

namespace vorel {

bool isElevated() {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!::AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, &admins)) {
    return false;
  }
  // The thread's effective token: under user account control an administrator's filtered token
  // holds the group only for deny, so it does not count.
  BOOL member = FALSE;
  BOOL ok = ::CheckTokenMembership(nullptr, admins, &member);
  ::FreeSid(admins);
  return ok && member;
}

}  // namespace vorel
