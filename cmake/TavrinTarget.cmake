# Project-wide compile rules for our own targets (not for third-party code).
option(TAVRIN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(TAVRIN_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-qual
    -Wnon-virtual-dtor -Wundef -Wvla)

if(TAVRIN_SANITIZE)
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
  if(TAVRIN_SANITIZE)
    target_compile_options(${target} PRIVATE ${TAVRIN_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${TAVRIN_SANITIZER_FLAGS})
  endif()
endfunction()
