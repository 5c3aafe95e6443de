// Helpers shared by the tray's *_win.cc files and their tests; only they include this.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_text.h"

namespace vorel::traywin {

using win::errorText;
using win::narrow;
using win::widen;

// An icon (HICON) of `size` pixels from the ICO file's image that suits that size, or null.
void* iconFromIco(std::string_view ico, int size);

}  // namespace vorel::traywin
