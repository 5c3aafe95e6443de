# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix-threads flavour, which gives
# std::thread and std::mutex through winpthreads). Test programs run under wine.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/MingwToolchain.cmake

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VOREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VOREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VOREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VOREL_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw-w64 tree only; the host's /usr/include and /usr/lib
# hold Linux builds that must never leak in. Programs (ccache, wine) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VOREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the agent supports; Unicode (W) APIs throughout.
set(VOREL_WIN_DEFINES "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX")
set(CMAKE_C_FLAGS_INIT "${VOREL_WIN_DEFINES}")
set(CMAKE_CXX_FLAGS_INIT "${VOREL_WIN_DEFINES}")
set(CMAKE_RC_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")

# Programs ship as single files: libgcc, libstdc++ and winpthreads are linked in, so nothing but
# system DLLs has to sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest and test discovery start the programs through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
