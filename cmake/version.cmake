# The library's version, taken from project(): the one place it is written.
# Linux: libtolvar_reader.so.1.0.0 with the SONAME libtolvar_reader.so.1 and
# the libtolvar_reader.so link for development. Windows: a version resource
# in the DLL, the properties Explorer and an installer show.
if(WIN32)
  enable_language(RC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tolvar_reader.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/tolvar_reader.rc @ONLY)
  target_sources(tolvar_reader PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/tolvar_reader.rc)
else()
  set_target_properties(tolvar_reader PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
