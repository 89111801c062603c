# The library's version, taken from project(): the one place it is written.
# Linux: libtolvar_reader.so.1.0.0 with the SONAME libtolvar_reader.so.1 and
# the libtolvar_reader.so link for development. Windows: a version resource
# in the DLL, in tolvar-read.exe and in the simulated drivers, the properties
# Explorer and an installer show.
if(WIN32)
  enable_language(RC)
  # The statement of packaging/copyright, in the one line a version
  # resource has.
  set(TOLVAR_RC_COPYRIGHT
      "Copyright (C) the Tolvar reader library developers; gSOAP run time (C) 2000-2022 Genivia Inc., GPL v2 or later")
  # tolvar_version_resource(TARGET FILE_NAME FILE_TYPE DESCRIPTION)
  function(tolvar_version_resource target file_name file_type description)
    get_filename_component(TOLVAR_RC_NAME ${file_name} NAME_WE)
    set(TOLVAR_RC_FILE_NAME ${file_name})
    set(TOLVAR_RC_FILE_TYPE ${file_type})
    set(TOLVAR_RC_DESCRIPTION ${description})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version_resource.rc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  endfunction()
  tolvar_version_resource(tolvar_reader tolvar_reader.dll VFT_DLL
    "Tolvar reader library: reads a social-security card for a host application")
else()
  set_target_properties(tolvar_reader PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
