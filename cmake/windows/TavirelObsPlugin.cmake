# Windows build of the OBS module: a 64-bit DLL for OBS Studio 31.
#
# Configure with Visual Studio 2022 (x64) against OBS's own build products:
#
#   cmake -S . -B build-win -G "Visual Studio 17 2022" -A x64 ^
#     -DTAVIREL_BUILD_TOOLS=OFF -DBUILD_TESTING=OFF ^
#     -DCMAKE_PREFIX_PATH="C:/obs-studio-31.1.1/build_x64/rundir/RelWithDebInfo;C:/obs-deps/windows-deps-x64;C:/obs-deps/windows-deps-qt6-x64"
#   cmake --build build-win --config RelWithDebInfo
#   cmake --install build-win --config RelWithDebInfo --prefix "C:/ProgramData/obs-studio/plugins"
#
# libobs and obs-frontend-api come from an OBS 31.1.1 build (their CMake
# packages), Qt 6 from the obs-deps "windows-deps-qt6-x64" archive that OBS 31
# itself ships with, so the DLL uses the very Qt OBS loads. The install step
# gives tavirel-srtla/bin/64bit/tavirel-srtla.dll (+ .pdb) and
# tavirel-srtla/data/, the layout OBS 31 reads from
# %ProgramData%/obs-studio/plugins/.

if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  message(FATAL_ERROR "OBS Studio on Windows is 64-bit only; configure with -A x64")
endif()

function(tavirel_obs_plugin_windows target)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".dll"
    # OBS and its Qt are built against the DLL runtime.
    MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>DLL"
  )
  # MODULE_EXPORT in obs-module.h marks the nine entry points dllexport;
  # nothing else is exported. UNICODE for the Windows API the dock uses.
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
  target_compile_options(${target} PRIVATE /MP /permissive-)

  install(TARGETS ${target} RUNTIME DESTINATION tavirel-srtla/bin/64bit COMPONENT obs_plugin
          LIBRARY DESTINATION tavirel-srtla/bin/64bit COMPONENT obs_plugin)
  install(FILES $<TARGET_PDB_FILE:${target}> DESTINATION tavirel-srtla/bin/64bit
          COMPONENT obs_plugin CONFIGURATIONS RelWithDebInfo Debug OPTIONAL)
  # The README's pictures stay behind.
  install(DIRECTORY ${TAVIREL_PLUGIN_DATA_DIR}/ DESTINATION tavirel-srtla/data COMPONENT obs_plugin
          PATTERN readme EXCLUDE)
endfunction()
