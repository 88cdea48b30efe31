# Project-wide compile rules for our own targets (not for third-party code).
option(TAVRIN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TAVRIN_FUZZ "Build the libFuzzer targets (clang only); every target of ours gets coverage and sanitizers" OFF)
set(TAVRIN_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs as a test")

set(TAVRIN_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-qual
    -Wnon-virtual-dtor -Wundef -Wvla)

if(TAVRIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVRIN_FUZZ needs clang (the fuzz preset uses clang++-14)")
  endif()
  set(TAVRIN_SANITIZER_FLAGS
      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
elseif(TAVRIN_SANITIZE)
  set(TAVRIN_SANITIZER_FLAGS
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

# tavrin_target(<target>): warnings as errors, hardening, sanitizers when asked.
function(tavrin_target target)
  target_compile_options(${target} PRIVATE ${TAVRIN_WARNINGS} -fstack-protector-strong)
  set_target_properties(${target} PROPERTIES COMPILE_WARNING_AS_ERROR ON)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
  endif()
  if(TAVRIN_SANITIZER_FLAGS)
    target_compile_options(${target} PRIVATE ${TAVRIN_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${TAVRIN_SANITIZER_FLAGS})
  endif()
endfunction()

# The fuzz preset builds only this target and runs only tests labelled "fuzz".
add_custom_target(fuzzers)

# tavrin_fuzzer(<name> SOURCES <files>... [LIBRARIES <libs>...] [SEEDS <dir>]
#               [ARGS <libFuzzer options>...])
# A libFuzzer program, run as the test "fuzz-<name>" for TAVRIN_FUZZ_SECONDS
# seconds over a corpus kept in the build tree (seeded from SEEDS if given).
# Does nothing outside the fuzz build.
function(tavrin_fuzzer name)
  if(NOT TAVRIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 fuzz "" "SEEDS" "SOURCES;LIBRARIES;ARGS")
  add_executable(${name} ${fuzz_SOURCES})
  target_link_libraries(${name} PRIVATE ${fuzz_LIBRARIES})
  tavrin_target(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  add_dependencies(fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(dirs ${corpus})
  if(fuzz_SEEDS)
    list(APPEND dirs ${fuzz_SEEDS})
  endif()
  add_test(NAME fuzz-${name}
           COMMAND ${name} -max_total_time=${TAVRIN_FUZZ_SECONDS} -timeout=20
                   -rss_limit_mb=2048 -print_final_stats=1 ${fuzz_ARGS} ${dirs})
  math(EXPR timeout "${TAVRIN_FUZZ_SECONDS} + 120")
  set_tests_properties(fuzz-${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
endfunction()

# Memory-error and leak checking of our programs as they run in end-to-end
# tests, in the plain build only (valgrind cannot run sanitized code).
# Tests prefix the program they start with TAVRIN_VALGRIND_COMMAND; any
# memory error or definite leak makes the program exit with status 97.
if(NOT TAVRIN_SANITIZE AND NOT TAVRIN_FUZZ)
  find_program(TAVRIN_VALGRIND valgrind REQUIRED)
  set(TAVRIN_VALGRIND_COMMAND
      ${TAVRIN_VALGRIND} --tool=memcheck --error-exitcode=97 --leak-check=full
      --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes
      --quiet)
endif()
