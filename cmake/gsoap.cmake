# gSOAP for the HSM service: the run time compiled from Debian's gsoap source
# package, and the code soapcpp2 generates from a service header at build
# time. Both the Linux and the Windows build use these two functions.
#
# Debian's own libgsoap++ cannot serve a library that exports only two
# functions: the archive is not position-independent, and the shared object
# wants the loading program to define the global namespace table. So the run
# time is compiled here, with hidden symbols and no global namespace table
# (WITH_NONAMESPACES); each user installs its own with soap_set_namespaces.

set(TOLVAR_GSOAP_SOURCE_DIR "${CMAKE_BINARY_DIR}/_sources/gsoap-2.8.124/gsoap" CACHE PATH
    "Folder holding stdsoap2.cpp and stdsoap2.h of Debian's gsoap source package")

find_program(TOLVAR_SOAPCPP2 soapcpp2 DOC "gSOAP's code generator (Debian package gsoap)")

# The run time's version, as stdsoap2.h states it ("2.8.124").
function(_tolvar_gsoap_source_version out)
  file(STRINGS "${TOLVAR_GSOAP_SOURCE_DIR}/stdsoap2.h" line REGEX "^#define GSOAP_VERSION [0-9]+")
  string(REGEX REPLACE ".* ([0-9])([0-9][0-9])([0-9][0-9][0-9])$" "\\1.\\2.\\3" version "${line}")
  string(REGEX REPLACE "\\.0([0-9])" ".\\1" version "${version}")
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# tolvar_gsoap_runtime(<target>): the gSOAP run time as an object library,
# built from TOLVAR_GSOAP_SOURCE_DIR. It must be the same version as soapcpp2:
# generated code and run time go together. The run time calls functions that
# soapcpp2 generates, so each generated library takes the run time's objects
# into its own archive rather than linking a separate one.
function(tolvar_gsoap_runtime target)
  if(NOT EXISTS "${TOLVAR_GSOAP_SOURCE_DIR}/stdsoap2.cpp" OR
     NOT EXISTS "${TOLVAR_GSOAP_SOURCE_DIR}/stdsoap2.h")
    message(FATAL_ERROR
      "gSOAP run-time source not found in TOLVAR_GSOAP_SOURCE_DIR=${TOLVAR_GSOAP_SOURCE_DIR}.\n"
      "Fetch it with:  scripts/fetch-sources ${CMAKE_BINARY_DIR}/_sources\n"
      "or point -DTOLVAR_GSOAP_SOURCE_DIR at a folder holding stdsoap2.cpp and stdsoap2.h.")
  endif()
  if(NOT TOLVAR_SOAPCPP2)
    message(FATAL_ERROR "soapcpp2 not found: install Debian's gsoap package (scripts/setup).")
  endif()
  # soapcpp2 -v goes on to translate standard input into soap* files in its
  # working directory: give it an empty input and a folder of the build tree.
  set(version_dir "${CMAKE_BINARY_DIR}/CMakeFiles/soapcpp2-version")
  file(MAKE_DIRECTORY "${version_dir}")
  execute_process(COMMAND "${TOLVAR_SOAPCPP2}" -v WORKING_DIRECTORY "${version_dir}"
                  INPUT_FILE /dev/null OUTPUT_VARIABLE banner ERROR_VARIABLE banner)
  string(REGEX MATCH "release ([0-9.]+)" ignored "${banner}")
  _tolvar_gsoap_source_version(source_version)
  if(NOT CMAKE_MATCH_1 STREQUAL source_version)
    message(FATAL_ERROR "soapcpp2 is release ${CMAKE_MATCH_1} but the run-time source in "
                        "${TOLVAR_GSOAP_SOURCE_DIR} is ${source_version}; they must match.")
  endif()

  add_library(${target} OBJECT "${TOLVAR_GSOAP_SOURCE_DIR}/stdsoap2.cpp")
  target_include_directories(${target} SYSTEM BEFORE PUBLIC "${TOLVAR_GSOAP_SOURCE_DIR}")
  # soapdefs.h: every allocation of the run time and of the generated code
  # throws std::bad_alloc when it fails.
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/hsm/runtime")
  target_compile_definitions(${target} PUBLIC WITH_NONAMESPACES WITH_SOAPDEFS_H)
  # Third-party code: built as it is, without our warnings.
  target_compile_options(${target} PRIVATE -w)
  # Two of its ways with a peer's bytes are undefined only on paper, and the
  # sanitized builds let them pass rather than stop there: its blank test,
  # (c)+1 > 0, overflows for the largest value its UTF-8 decoder yields (a
  # six-byte form), and either reading of the overflow gives the same answer;
  # its percent-decoding of HTTP header parameters shifts a negative value
  # left for an escape that is no hexadecimal pair ("%!!"), and every compiler
  # we build with gives the two's-complement byte.
  if(TOLVAR_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=signed-integer-overflow,shift-base)
  endif()
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    target_link_libraries(${target} PUBLIC ws2_32)
  endif()
endfunction()

# tolvar_soapcpp2_library(<target> HEADER <file> SIDE client|server RUNTIME <target>)
# Runs soapcpp2 on the service header at build time into a folder of the
# build tree and builds its output, with the run time's objects, into a
# static library. Only the C++ code
# is generated (no WSDL, schemas or sample messages); the namespace-table file
# soapcpp2 always writes is not compiled, and nothing generated ever enters
# the source tree.
function(tolvar_soapcpp2_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADER;SIDE;RUNTIME" "")
  get_filename_component(header "${arg_HEADER}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  if(arg_SIDE STREQUAL "client")
    set(side_flag -C)
    set(side_source soapClient.cpp)
  elseif(arg_SIDE STREQUAL "server")
    set(side_flag -S)
    set(side_source soapServer.cpp)
  else()
    message(FATAL_ERROR "tolvar_soapcpp2_library: SIDE must be client or server")
  endif()
  set(generated "${out}/soapC.cpp" "${out}/${side_source}" "${out}/soapH.h" "${out}/soapStub.h")
  add_custom_command(
    OUTPUT ${generated}
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}"
    # -L: no soapClientLib/soapServerLib; -x: no sample messages; -w: no WSDL
    # or schema files.
    COMMAND "${TOLVAR_SOAPCPP2}" ${side_flag} -L -x -w -d "${out}" "${header}"
    DEPENDS "${header}"
    COMMENT "soapcpp2 ${side_flag}: ${arg_HEADER}"
    VERBATIM)
  add_library(${target} STATIC "${out}/soapC.cpp" "${out}/${side_source}")
  target_include_directories(${target} SYSTEM PUBLIC "${out}")
  target_link_libraries(${target} PUBLIC ${arg_RUNTIME})
  target_compile_options(${target} PRIVATE -w)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
