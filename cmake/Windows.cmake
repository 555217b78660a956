# Settings of the Windows cross build (cmake/mingw-w64-x86_64.cmake, `make
# windows`). The libraries Windows does not provide are built from Debian's
# source packages by scripts/windows-deps into LOQUANTA_WINDOWS_DEPS; the
# subsystems find them through pkg-config as on Linux.
set(LOQUANTA_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps/prefix" CACHE PATH
    "Prefix of the libraries built for mingw-w64 by scripts/windows-deps")
if(NOT EXISTS "${LOQUANTA_WINDOWS_DEPS}/lib/pkgconfig")
  message(FATAL_ERROR "No Windows libraries in ${LOQUANTA_WINDOWS_DEPS}: run scripts/windows-deps ${CMAKE_BINARY_DIR}")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${LOQUANTA_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
list(APPEND CMAKE_FIND_ROOT_PATH "${LOQUANTA_WINDOWS_DEPS}")
# Static libraries only (pkg-config's -lpthread would otherwise find the DLL's
# import library beside the static one).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)

# Unicode Win32 calls, Windows 10 and later; M_PI and friends from <cmath>.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00 _USE_MATH_DEFINES)
# Programs that run from their folder as they are: the C and C++ runtimes,
# winpthreads and the libraries above are linked in, so the folder needs no
# mingw DLLs beside the executables.
add_link_options(-static -static-libgcc -static-libstdc++)

# nlohmann/json is headers only: the Linux package's headers serve (staged so
# that no other host header comes into the include path).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host_header_stage)
file(CREATE_LINK /usr/include/nlohmann ${CMAKE_BINARY_DIR}/host_header_stage/nlohmann SYMBOLIC)
add_library(nlohmann_json_headers INTERFACE)
target_include_directories(nlohmann_json_headers SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/host_header_stage)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json_headers)

# GoogleTest from Debian's source package (googletest), built for Windows.
if(LOQUANTA_BUILD_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # (Its project defines the GTest:: names the tests link.)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
