// What the tray needs of Windows besides its icon: the taskbar's theme from the registry, the
// single-instance mutex, programs started without waiting, message boxes, and its own file.
#include <windows.h>

#include "base/log.h"
#include "platform/command.h"
#include "platform/executable.h"
#include "tray/win/tray_win.h"
#include "tray/win/tray_win_internal.h"

namespace vorel {

using win::narrow;
using win::widen;

std::optional<uint32_t> readUserDword(const std::string& subkey, const std::string& value) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD data = 0, type = 0, size = sizeof data;
  LSTATUS rc = ::RegQueryValueExW(key, widen(value).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return std::nullopt;
  return data;
}

bool taskbarIsLightAt(const std::string& subkey) { return readUserDword(subkey, kLightThemeValue).value_or(0) != 0; }

bool singleInstance(const std::string& name) {
  // Not owned, and never closed: the handle lives as long as the process, and the object goes
  // when the last copy of the tray ends.
  ::SetLastError(ERROR_SUCCESS);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, widen(name).c_str());
  return !(mutex && ::GetLastError() == ERROR_ALREADY_EXISTS);
}

Error startDetached(const std::vector<std::string>& args) {
  if (args.empty()) return makeError("start: nothing to start");
  std::wstring line = widen(windowsCommandLine(args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles inherited: the started program must not keep the tray's log file or pipes open.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return errorf("start {}: {}", args[0], traywin::errorText(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Error();
}

Error openWithShell(const std::string& target) {
  return startDetached({"rundll32", "url.dll,FileProtocolHandler", target});
}

Error openAppsSettings() { return startDetached({"explorer.exe", "ms-settings:appsfeatures"}); }

unsigned notifyFlags(bool warning) { return MB_OK | MB_SETFOREGROUND | (warning ? MB_ICONWARNING : MB_ICONINFORMATION); }

void notifyOwned(void* owner, const std::string& title, const std::string& text, bool warning) {
  ::MessageBoxW(static_cast<HWND>(owner), widen(text).c_str(), widen(title).c_str(), notifyFlags(warning));
}

std::string ownExecutable() {
  Result<std::string> path = executablePath();
  if (!path) {
    logf("[tray] can't tell where this program lives ({}) — it will not notice being uninstalled", path.error());
    return "";
  }
  return *path;
}

bool fileGone(const std::string& path) {
  if (::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD err = ::GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

}  // namespace vorel
