# cmake -DOBJDUMP=… -DPROGRAM=… -P check_imports.cmake: fails when the program imports a DLL that
# Windows does not ship (a MinGW runtime left dynamic would be the usual one), so that the program
# runs as a single file.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
set(system
  advapi32.dll bcrypt.dll comctl32.dll crypt32.dll dnsapi.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll
  mswsock.dll ntdll.dll ole32.dll secur32.dll shell32.dll shlwapi.dll user32.dll ws2_32.dll)
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  list(APPEND found ${dll})
  if(NOT dll IN_LIST system AND NOT dll MATCHES "^api-ms-win-")
    message(FATAL_ERROR "${PROGRAM} imports ${dll}, which is not part of Windows")
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "no imports found in ${PROGRAM}: is it a Windows program?")
endif()
message(STATUS "imports: ${found}")
