# libqrencode for the dock's QR codes, as the imported target
# tavirel::qrencode: the system's on Linux (Debian's libqrencode-dev), on
# Windows the static MinGW build of scripts/build-windows-qrencode, whose
# prefix TAVIREL_QRENCODE_PREFIX names, linked into the plug-in itself so
# that no DLL has to travel with it. Global, because the static dock library
# hands it on to whoever links the dock.
if(TARGET tavirel::qrencode)
  return()
endif()
if(WIN32)
  set(TAVIREL_QRENCODE_PREFIX "" CACHE PATH "Prefix of the static Windows build of libqrencode")
  # Outside the toolchain's find roots, so searched there alone.
  find_path(TAVIREL_QRENCODE_INCLUDE_DIR qrencode.h PATHS "${TAVIREL_QRENCODE_PREFIX}/include"
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(TAVIREL_QRENCODE_LIBRARY NAMES libqrencode.a qrencode PATHS "${TAVIREL_QRENCODE_PREFIX}/lib"
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
else()
  find_path(TAVIREL_QRENCODE_INCLUDE_DIR qrencode.h)
  find_library(TAVIREL_QRENCODE_LIBRARY qrencode)
endif()
if(NOT TAVIREL_QRENCODE_INCLUDE_DIR OR NOT TAVIREL_QRENCODE_LIBRARY)
  message(FATAL_ERROR "libqrencode not found (Linux: libqrencode-dev; Windows: scripts/build-windows-qrencode, "
                      "its prefix in TAVIREL_QRENCODE_PREFIX)")
endif()
add_library(tavirel::qrencode UNKNOWN IMPORTED GLOBAL)
set_target_properties(tavirel::qrencode PROPERTIES IMPORTED_LOCATION "${TAVIREL_QRENCODE_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${TAVIREL_QRENCODE_INCLUDE_DIR}")
if(WIN32)
  # The static library guards its tables with MinGW's pthread mutexes.
  set_target_properties(tavirel::qrencode PROPERTIES INTERFACE_LINK_LIBRARIES pthread)
endif()
