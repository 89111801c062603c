# Wine runs the Windows test programs (included by tests/CMakeLists.txt before
# any of them is declared): a wrapper in the build tree keeps its prefix there
# and gives it code page 936 (see wine-run.in).
find_program(TOLVAR_WINE wine)
find_program(TOLVAR_LOCALEDEF localedef)
set(TOLVAR_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The tests' Wine prefix")
# The 64-bit build's prefix must run 64-bit processes beside 32-bit ones.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TOLVAR_WINE_ARCH_SETTING "export WINEARCH=win64")
else()
  set(TOLVAR_WINE_ARCH_SETTING "")
endif()
set(TOLVAR_WINE_LOCALES ${CMAKE_BINARY_DIR}/locales)
if(TOLVAR_WINE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in
                 ${CMAKE_BINARY_DIR}/wine-run @ONLY FILE_PERMISSIONS
                 OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()
# Test programs list their tests when ctest runs, so that building them
# needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
