# The Windows build's own needs, included by the top-level CMakeLists.txt when
# cross-building with cmake/mingw-w64-i686.cmake:
# - the C and C++ run times linked statically, so that the DLL imports only
#   KERNEL32, ADVAPI32, msvcrt, WS2_32, SECUR32 and CRYPT32;
# - jsoncpp and GoogleTest built from Debian's source packages (there are no
#   MinGW packages of them); scripts/fetch-sources puts jsoncpp's source into
#   TOLVAR_WINDOWS_SOURCES (cmake/jsoncpp.cmake builds it, as for Linux),
#   googletest's comes with the googletest package;
# - the resource compiler, for the binaries' version resources
#   (cmake/version.cmake).
# Wine, which runs the test programs, is the tests' own (tests/windows/wine.cmake).

add_link_options(-static -static-libgcc -static-libstdc++)

set(TOLVAR_WINDOWS_SOURCES ${CMAKE_BINARY_DIR}/_sources CACHE PATH
    "Where scripts/fetch-sources unpacked Debian's source packages")

enable_language(RC)

# GoogleTest from the googletest package's source, under the names that
# find_package(GTest) gives; a config file in the build tree lets that call
# find these targets.
if(TOLVAR_BUILD_TESTS)
  set(TOLVAR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source (googletest package)")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${TOLVAR_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    target_compile_options(${lib} PRIVATE -w)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/_googletest/config/GTestConfig.cmake
       "# The GTest:: targets are built in this tree (cmake/windows.cmake).\n")
  set(GTest_DIR ${CMAKE_BINARY_DIR}/_googletest/config CACHE PATH "" FORCE)
endif()

# Sections that nothing refers to are dropped at link in every configuration,
# so that the tests under Wine run the DLL linked as the kit's is; the kit's
# Release build is optimised for size (scripts/package-windows strips it).
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG")
