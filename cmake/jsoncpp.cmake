# jsoncpp from Debian's source package (scripts/fetch-sources --jsoncpp), its
# three sources as one static library under the name the rest of the build
# links. Built into the library with every symbol hidden, as the gSOAP run
# time is: a host's own Json:: definitions (an executable linked -rdynamic, a
# plugin loaded RTLD_GLOBAL, another libjsoncpp.so in the process) can never
# take the place of the library's, and the library imports no C++ symbol but
# the C++ run time's versioned ones. The Windows build has no packaged
# jsoncpp at all.
set(TOLVAR_SOURCES_DIR ${CMAKE_BINARY_DIR}/_sources CACHE PATH
    "Where scripts/fetch-sources unpacked Debian's source packages")
set(tolvar_jsoncpp_search ${TOLVAR_SOURCES_DIR}/libjsoncpp-1.9*)
if(TOLVAR_WINDOWS_SOURCES)
  list(PREPEND tolvar_jsoncpp_search ${TOLVAR_WINDOWS_SOURCES}/libjsoncpp-1.9*)
endif()
if(TOLVAR_GSOAP_SOURCE_DIR)  # beside the fetched gSOAP source
  list(APPEND tolvar_jsoncpp_search ${TOLVAR_GSOAP_SOURCE_DIR}/../../libjsoncpp-1.9*)
endif()
file(GLOB TOLVAR_JSONCPP_DIR LIST_DIRECTORIES true ${tolvar_jsoncpp_search})
if(NOT TOLVAR_JSONCPP_DIR)
  message(FATAL_ERROR "No jsoncpp source in ${TOLVAR_SOURCES_DIR}: "
                      "run scripts/fetch-sources ${TOLVAR_SOURCES_DIR} --jsoncpp")
endif()
list(GET TOLVAR_JSONCPP_DIR 0 TOLVAR_JSONCPP_DIR)
get_filename_component(TOLVAR_JSONCPP_DIR ${TOLVAR_JSONCPP_DIR} REALPATH)
add_library(tolvar_jsoncpp STATIC
  ${TOLVAR_JSONCPP_DIR}/src/lib_json/json_reader.cpp
  ${TOLVAR_JSONCPP_DIR}/src/lib_json/json_value.cpp
  ${TOLVAR_JSONCPP_DIR}/src/lib_json/json_writer.cpp)
target_include_directories(tolvar_jsoncpp SYSTEM PUBLIC ${TOLVAR_JSONCPP_DIR}/include)
target_compile_options(tolvar_jsoncpp PRIVATE -w)
set_target_properties(tolvar_jsoncpp PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
add_library(JsonCpp::JsonCpp ALIAS tolvar_jsoncpp)
