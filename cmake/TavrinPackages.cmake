# The packages a host installs, made by the plain build into build/packages/:
# one npm tarball per JavaScript package and the Debian packages of the
# programs (packaging/). The target `packages` makes them all; it is part of
# the default build, so a plain `cmake --build build` makes them too.
# Sanitized and fuzzing builds make none: their binaries are not fit to ship.
set(TAVRIN_PACKAGES_DIR ${CMAKE_BINARY_DIR}/packages)
if(TAVRIN_SANITIZE OR TAVRIN_FUZZ)
  set(TAVRIN_MAKE_PACKAGES OFF)
else()
  set(TAVRIN_MAKE_PACKAGES ON)
  add_custom_target(packages ALL)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  # cpack first builds the target `preinstall`, which otherwise depends on
  # `all`, and so on `packages`, whose command is that very cpack.
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
endif()

# tavrin_npm_package(NAME <name> DIR <source dir> [FILES <path>...]
#                    [BINARY <target> <name in the package>])
# Stages the package in build/npm/<name>/ (package.json, FILES, and the
# target's file when BINARY is given) and packs it there with npm into
# build/packages/<name>-<version>.tgz. FILES are relative to DIR and default
# to the "files" list of DIR/package.json, where a folder stands for every
# file under it. Sets TAVRIN_NPM_TARBALL_<name> to the tarball's path (for
# @scope/name: TAVRIN_NPM_TARBALL_scope-name). The
# source folder is only read: nothing built ever lands beside the sources.
function(tavrin_npm_package)
  cmake_parse_arguments(PARSE_ARGV 0 pkg "" "NAME;DIR" "FILES;BINARY")
  if(NOT pkg_NAME OR NOT pkg_DIR)
    message(FATAL_ERROR "tavrin_npm_package needs NAME and DIR")
  endif()
  set(manifest ${pkg_DIR}/package.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
  file(READ ${manifest} json)
  string(JSON name GET ${json} name)
  string(JSON version GET ${json} version)
  if(NOT name STREQUAL pkg_NAME)
    message(FATAL_ERROR "${manifest} names the package '${name}', not '${pkg_NAME}'")
  endif()
  set(binary_name "")
  if(pkg_BINARY)
    list(LENGTH pkg_BINARY count)
    if(NOT count EQUAL 2)
      message(FATAL_ERROR "tavrin_npm_package: BINARY takes a target and a file name")
    endif()
    list(GET pkg_BINARY 0 binary_target)
    list(GET pkg_BINARY 1 binary_name)
  endif()

  if(NOT pkg_FILES)
    string(JSON count ERROR_VARIABLE no_files LENGTH ${json} files)
    if(no_files)
      message(FATAL_ERROR "${manifest} has no \"files\" list; give tavrin_npm_package FILES")
    endif()
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
      string(JSON entry GET ${json} files ${index})
      list(APPEND pkg_FILES ${entry})
    endforeach()
  endif()

  # Every file to copy, relative to DIR; the binary is not among the sources.
  set(sources "")
  foreach(entry IN LISTS pkg_FILES)
    string(REGEX REPLACE "/$" "" entry "${entry}")
    if(entry STREQUAL binary_name)
      continue()
    elseif(IS_DIRECTORY ${pkg_DIR}/${entry})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${pkg_DIR} ${pkg_DIR}/${entry}/*)
      list(APPEND sources ${found})
    elseif(EXISTS ${pkg_DIR}/${entry})
      list(APPEND sources ${entry})
    else()
      message(FATAL_ERROR "${pkg_NAME}: '${entry}' is not in ${pkg_DIR}")
    endif()
  endforeach()
  list(REMOVE_ITEM sources package.json)
  list(REMOVE_DUPLICATES sources)

  # npm names a scoped package's tarball without the @ and with a dash for
  # the slash; so are its target and staged folder.
  string(REGEX REPLACE "^@([^/]+)/" "\\1-" id ${name})
  set(tarball ${TAVRIN_PACKAGES_DIR}/${id}-${version}.tgz)
  set(TAVRIN_NPM_TARBALL_${id} ${tarball} PARENT_SCOPE)
  if(NOT TAVRIN_MAKE_PACKAGES)
    return()
  endif()

  # The staged folder is made afresh each time, so that a file dropped from
  # the package does not linger in its tarball.
  set(stage ${CMAKE_BINARY_DIR}/npm/${id})
  set(commands
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stage} ${TAVRIN_PACKAGES_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy ${manifest} ${stage}/package.json)
  set(depends ${manifest})
  foreach(file IN LISTS sources)
    get_filename_component(folder ${stage}/${file} DIRECTORY)
    list(APPEND commands
         COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
         COMMAND ${CMAKE_COMMAND} -E copy ${pkg_DIR}/${file} ${stage}/${file})
    list(APPEND depends ${pkg_DIR}/${file})
  endforeach()
  if(pkg_BINARY)
    list(APPEND commands
         COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${binary_target}> ${stage}/${binary_name})
    list(APPEND depends ${binary_target})
  endif()
  add_custom_command(
    OUTPUT ${tarball}
    ${commands}
    COMMAND ${NPM_EXECUTABLE} pack ${stage} --pack-destination ${TAVRIN_PACKAGES_DIR}
            --ignore-scripts --offline --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DEPENDS ${depends}
    COMMENT "Packing the npm package ${name} ${version}"
    VERBATIM)
  add_custom_target(npm-package-${id} DEPENDS ${tarball})
  add_dependencies(packages npm-package-${id})
endfunction()
