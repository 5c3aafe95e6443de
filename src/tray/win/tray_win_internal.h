// Helpers shared by the tray's *_win.cc files and their tests; only they include this.
#pragma once

#include <string>
#include <string_view>

namespace vorel::traywin {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's sentence for a Windows error code.
std::string errorText(unsigned long code);
// An icon (HICON) of `size` pixels from the ICO file's image that suits that size, or null.
void* iconFromIco(std::string_view ico, int size);

}  // namespace vorel::traywin
