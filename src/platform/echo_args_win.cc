// A stand-in tool for the command runner's tests under wine: prints each argument it received on
// a line of its own, so a test sees exactly how the command line was split. "--exit=N" ends with
// status N, "--sleep=MS" waits first, "--stderr" writes its line to the error stream.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  // Binary streams: a tool's output reaches the runner byte for byte, line ends included.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg.rfind(L"--exit=", 0) == 0) status = std::wcstol(arg.c_str() + 7, nullptr, 10);
    if (arg.rfind(L"--sleep=", 0) == 0) ::Sleep(static_cast<DWORD>(std::wcstol(arg.c_str() + 8, nullptr, 10)));
    int n = ::WideCharToMultiByte(CP_UTF8, 0, arg.c_str(), static_cast<int>(arg.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, arg.c_str(), static_cast<int>(arg.size()), utf8.data(), n, nullptr, nullptr);
    std::FILE* out = arg == L"--stderr" ? stderr : stdout;
    std::fprintf(out, "[%s]\n", utf8.c_str());
    std::fflush(out);
  }
  return status;
}
