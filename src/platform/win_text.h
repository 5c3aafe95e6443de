// Text between this program (UTF-8) and Win32 (UTF-16), and the system's sentence for an error
// code: for every *_win.cc file of the project, the tray's as well as the platform layer's.
#pragma once

#include <string>
#include <string_view>

namespace vorel::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a Windows error code, without the trailing line break.
std::string errorText(unsigned long code);

}  // namespace vorel::win
