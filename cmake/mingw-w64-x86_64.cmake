# Cross-compiling for 64-bit Windows with MinGW-w64 in the build root, used
# by scripts/build-windows-qt for Qt and by scripts/build-windows for the
# project. The -posix compilers: the win32-thread ones lack std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries, headers and packages from the Windows side only (MinGW's and the
# Windows Qt, which the scripts show at /opt/windows-qt); programs that run
# during the build (moc, rcc, cmake's own) from the Linux side.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 /opt/windows-qt)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
