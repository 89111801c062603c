# The library's version, taken from project(): the one place it is written.
# Functions only, called where each target is declared.

# tolvar_library_version(TARGET DESCRIPTION): the shared library's version.
# Linux: libtolvar_reader.so.1.0.0 with the SONAME libtolvar_reader.so.1 and
# the libtolvar_reader.so link for development. Windows: the version resource
# of TARGET.dll (hosts load it without the "lib" prefix).
function(tolvar_library_version target description)
  if(WIN32)
    tolvar_version_resource(${target} ${target}.dll VFT_DLL "${description}")
  else()
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
endfunction()

# tolvar_version_resource(TARGET FILE_NAME FILE_TYPE DESCRIPTION [COPYRIGHT TEXT])
# Windows: a version resource in the binary, the properties Explorer and an
# installer show (the DLL, tolvar-read.exe, the simulated drivers); nothing
# elsewhere. The copyright line defaults to the statement of
# packaging/copyright, in the one line a version resource has.
function(tolvar_version_resource target file_name file_type description)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "COPYRIGHT" "")
  set(TOLVAR_RC_COPYRIGHT
      "Copyright (C) the Tolvar reader library developers; gSOAP run time (C) 2000-2022 Genivia Inc., GPL v2 or later")
  if(DEFINED arg_COPYRIGHT)
    set(TOLVAR_RC_COPYRIGHT "${arg_COPYRIGHT}")
  endif()
  get_filename_component(TOLVAR_RC_NAME ${file_name} NAME_WE)
  set(TOLVAR_RC_FILE_NAME ${file_name})
  set(TOLVAR_RC_FILE_TYPE ${file_type})
  set(TOLVAR_RC_DESCRIPTION ${description})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_resource.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
endfunction()
