# The Node.js that runs the JavaScript tests, and one way to register them.
#
# tavrin_node_test(NAME <name> [TINI] [TIMEOUT <seconds>] [SKIP_RETURN_CODE <n>]
#                  [ENVIRONMENT <VAR=value>...] ARGS <arguments after node>...)
# adds the test <name>: node (the one on the PATH) with ARGS, under a prompt
# child subreaper (tini -s) when TINI is given.
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(TINI_EXECUTABLE tini REQUIRED)

function(tavrin_node_test)
  cmake_parse_arguments(PARSE_ARGV 0 nt "TINI" "NAME;TIMEOUT;SKIP_RETURN_CODE" "ENVIRONMENT;ARGS")
  if(NOT nt_NAME OR NOT nt_ARGS)
    message(FATAL_ERROR "tavrin_node_test needs NAME and ARGS")
  endif()
  set(wrap "")
  if(nt_TINI)
    set(wrap ${TINI_EXECUTABLE} -s --)
  endif()
  add_test(NAME ${nt_NAME} COMMAND ${wrap} ${NODE_EXECUTABLE} ${nt_ARGS})
  if(NOT nt_TIMEOUT)
    set(nt_TIMEOUT 180)
  endif()
  set_tests_properties(${nt_NAME} PROPERTIES TIMEOUT ${nt_TIMEOUT} ENVIRONMENT "${nt_ENVIRONMENT}")
  if(nt_SKIP_RETURN_CODE)
    set_tests_properties(${nt_NAME} PROPERTIES SKIP_RETURN_CODE ${nt_SKIP_RETURN_CODE})
  endif()
endfunction()
