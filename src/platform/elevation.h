// Elevation: the one error value every system-changing step returns when it lacks root or
// Administrator rights. Callers recognise it by identity (err.is(notElevatedError())), however
// deeply it was wrapped, so the command line can tell the user to re-run elevated.
#pragma once

#include "base/error.h"

namespace vorel {

// The same Error object on every call: "this step needs root/Administrator — re-run elevated".
Error notElevatedError();

// Whether this process may change the system: root on Linux; on Windows, a token that holds the
// Administrators group enabled (an administrator's filtered, unelevated token does not count).
bool isElevated();

}  // namespace vorel
