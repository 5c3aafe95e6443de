#include <windows.h>

#include <chrono>

#include "platform/command.h"
#include "platform/win_internal.h"

namespace vorel {
namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// Reads what is waiting in the pipe without blocking; false once every writer has closed it.
bool drain(HANDLE pipe, std::string& out) {
  for (;;) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail == 0) return true;
    char buf[4096];
    DWORD got = 0;
    if (!::ReadFile(pipe, buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr) || got == 0) return false;
    out.append(buf, got);
  }
}

}  // namespace

CommandOutput runProgram(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  CommandOutput result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd, nul;
  if (!::CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) {
    result.err = win::systemError("pipe", args[0], ::GetLastError());
    return result;
  }
  ::SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  nul.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  // Only these two handles go to the tool: with several tools started at once from different
  // threads, another's pipe end must not leak into this one and keep its pipe open.
  HANDLE inherited[2] = {writeEnd.h, nul.h};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveList = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                              nul.h != INVALID_HANDLE_VALUE ? sizeof inherited : sizeof(HANDLE),
                                              nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h != INVALID_HANDLE_VALUE ? nul.h : nullptr;
  si.StartupInfo.hStdOutput = writeEnd.h;
  si.StartupInfo.hStdError = writeEnd.h;
  si.lpAttributeList = haveList ? attrs : nullptr;

  std::wstring line = win::widen(windowsCommandLine(args));
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                  &si.StartupInfo, &pi);
  DWORD startError = ::GetLastError();
  if (haveList) ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(writeEnd.h);  // ours; the tool holds its own copy
  writeEnd.h = nullptr;
  if (!started) {
    result.err = errorf("start {}: {}", args[0], win::errorText(startError));
    return result;
  }
  Handle process{pi.hProcess}, thread{pi.hThread};

  // Polls rather than blocks: a grandchild that keeps the pipe open must not hold us past the
  // tool's own end, and the limit must hold however the tool behaves.
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true;
  for (;;) {
    if (open) open = drain(readEnd.h, result.output);
    if (::WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0) {
      if (open) drain(readEnd.h, result.output);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::TerminateProcess(process.h, 1);
      ::WaitForSingleObject(process.h, 5000);
      result.err = commandTimeoutError(args[0], limit);
      return result;
    }
    ::Sleep(5);
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.h, &code)) {
    result.err = win::systemError("exit status of", args[0], ::GetLastError());
  } else if (code != 0) {
    result.err = exitStatusError(static_cast<long>(code));
  }
  return result;
}

}  // namespace vorel
