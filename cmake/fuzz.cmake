# The libFuzzer build (tests/fuzz): with TOLVAR_FUZZ the library's code and
# the SOAP run time are instrumented too, so that the fuzzer is steered by
# their branches, not only the target's. Each folder applies
# tolvar_fuzz_instrument to the targets it declares.
option(TOLVAR_FUZZ "Build the libFuzzer binary (needs clang)" OFF)
if(TOLVAR_FUZZ AND TOLVAR_BUILD_TESTS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TOLVAR_FUZZ needs clang (CXX=clang++)")
endif()

# tolvar_fuzz_instrument(TARGET...)
function(tolvar_fuzz_instrument)
  if(TOLVAR_FUZZ AND TOLVAR_BUILD_TESTS)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endforeach()
  endif()
endfunction()
