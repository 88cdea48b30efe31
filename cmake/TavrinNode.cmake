# The Node.js that runs the JavaScript tests, and one way to register them.
#
# tavrin_node_test(NAME <name> [TINI] [TIMEOUT <seconds>] [SKIP_RETURN_CODE <n>]
#                  [ENVIRONMENT <VAR=value>...] ARGS <arguments after node>...)
# adds the test <name>: node (the one on the PATH) with ARGS, under a prompt
# child subreaper (tini -s) when TINI is given; and the same test once on
# each Node.js release line of TAVRIN_NODE_LINES, named <name>.node<line>.
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(TINI_EXECUTABLE tini REQUIRED)

# The release lines, official builds from the npm registry pinned by version
# and sha512 in cmake/node-lines/package-lock.json, installed into
# build/node-lines/ by the build. Only the plain build runs them: a sanitized
# addon needs its runtime preloaded into node, which is done for the
# system's node only. Empty: the system's node only, and no download.
set(TAVRIN_NODE_LINES_SOURCE ${PROJECT_SOURCE_DIR}/cmake/node-lines)
set(TAVRIN_NODE_LINES_DIR ${CMAKE_BINARY_DIR}/node-lines)
if(TAVRIN_SANITIZE OR TAVRIN_FUZZ OR NOT CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(_tavrin_lines_default "")
else()
  set(_tavrin_lines_default "20;22;24;26")
endif()
set(TAVRIN_NODE_LINES "${_tavrin_lines_default}"
    CACHE STRING "Node.js release lines that every JavaScript test also runs on (x86-64 only)")

if(TAVRIN_NODE_LINES)
  set(_lock ${TAVRIN_NODE_LINES_SOURCE}/package-lock.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lock})
  file(READ ${_lock} _lock_json)
  foreach(line IN LISTS TAVRIN_NODE_LINES)
    string(JSON _version ERROR_VARIABLE _missing GET ${_lock_json} packages
           node_modules/node${line} version)
    if(_missing)
      message(FATAL_ERROR "Node.js ${line} is not pinned in ${_lock}")
    endif()
    set(TAVRIN_NODE_${line} ${TAVRIN_NODE_LINES_DIR}/node_modules/node${line}/bin/node)
    set(TAVRIN_NODE_${line}_VERSION ${_version})
  endforeach()

  find_program(NPM_EXECUTABLE npm REQUIRED)
  # Runs with every build and costs a few `node --version` when all is in
  # place; downloads only what its cache lacks.
  add_custom_target(node-lines ALL
    COMMAND ${NODE_EXECUTABLE} ${TAVRIN_NODE_LINES_SOURCE}/install.mjs ${NPM_EXECUTABLE}
            ${TAVRIN_NODE_LINES_SOURCE} ${TAVRIN_NODE_LINES_DIR}
    COMMENT "Checking the pinned Node.js lines"
    VERBATIM)

  # The install refuses a tarball that does not match its pinned sha512.
  add_test(NAME node-lines COMMAND ${NODE_EXECUTABLE} --test
           ${TAVRIN_NODE_LINES_SOURCE}/integrity.test.mjs)
  set_tests_properties(node-lines PROPERTIES TIMEOUT 180 LABELS node-lines ENVIRONMENT
    "NPM=${NPM_EXECUTABLE};NODE_LINES_SOURCE=${TAVRIN_NODE_LINES_SOURCE};NODE_LINES_DEST=${TAVRIN_NODE_LINES_DIR}")
endif()

function(tavrin_node_test)
  cmake_parse_arguments(PARSE_ARGV 0 nt "TINI" "NAME;TIMEOUT;SKIP_RETURN_CODE" "ENVIRONMENT;ARGS")
  if(NOT nt_NAME OR NOT nt_ARGS)
    message(FATAL_ERROR "tavrin_node_test needs NAME and ARGS")
  endif()
  set(wrap "")
  if(nt_TINI)
    set(wrap ${TINI_EXECUTABLE} -s --)
  endif()
  if(NOT nt_TIMEOUT)
    set(nt_TIMEOUT 180)
  endif()
  set(names ${nt_NAME})
  add_test(NAME ${nt_NAME} COMMAND ${wrap} ${NODE_EXECUTABLE} ${nt_ARGS})
  foreach(line IN LISTS TAVRIN_NODE_LINES)
    add_test(NAME ${nt_NAME}.node${line} COMMAND ${wrap} ${TAVRIN_NODE_${line}} ${nt_ARGS})
    set_tests_properties(${nt_NAME}.node${line} PROPERTIES LABELS node-lines)
    list(APPEND names ${nt_NAME}.node${line})
  endforeach()
  # One copy of a test at a time: ctest starts the longest tests first, and
  # five copies of the heaviest at once starve a small machine's cores.
  set_tests_properties(${names} PROPERTIES TIMEOUT ${nt_TIMEOUT} ENVIRONMENT "${nt_ENVIRONMENT}"
                       RESOURCE_LOCK node-test-${nt_NAME})
  if(nt_SKIP_RETURN_CODE)
    set_tests_properties(${names} PROPERTIES SKIP_RETURN_CODE ${nt_SKIP_RETURN_CODE})
  endif()
endfunction()
