# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# winpthreads). Test executables run under wine through CTest.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KTVAD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${KTVAD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KTVAD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${KTVAD_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${KTVAD_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB       ${KTVAD_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${KTVAD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 package alone has no /usr/bin/wine; the wine package adds it.
find_program(KTVAD_WINE NAMES wine wine64 wine-stable)
if(KTVAD_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KTVAD_WINE})
endif()
