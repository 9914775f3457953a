# The build stamps `hovrel version` prints: version, commit and build time.
#
# Included, it defines hovrel_describe() for the configure run. Run as a
# script (cmake -P), it is one of two build steps:
#   MODE=describe SOURCE_DIR=... VERSION=... OUT=...
#     writes "<version>\n<commit>\n" to OUT, touching OUT only when that
#     changed; run on every build, so a new commit or tag reaches the binary.
#   MODE=source IN=... OUT=...
#     writes OUT, a C++ source defining the stamps of IN and the current UTC
#     time; run only when the binary is about to be linked again.

# Version: `override` when set, else `git describe` when it names a release
# tag (v*), else v1.5.0. Commit: the short id of HEAD, else "unknown".
function(hovrel_describe out_version out_commit source_dir override)
  if(override)
    set(_version "${override}")
  else()
    execute_process(COMMAND git describe --tags --always --dirty=-dirty --match "v[0-9]*"
                    WORKING_DIRECTORY "${source_dir}"
                    OUTPUT_VARIABLE _describe OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _rc ERROR_QUIET)
    # Without a release tag git describe yields a bare commit id; that is no version.
    if(_rc EQUAL 0 AND _describe MATCHES "^v[0-9]")
      set(_version "${_describe}")
    else()
      set(_version "v1.5.0")
    endif()
  endif()
  execute_process(COMMAND git rev-parse --short=7 HEAD
                  WORKING_DIRECTORY "${source_dir}"
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR NOT _commit)
    set(_commit "unknown")
  endif()
  set(${out_version} "${_version}" PARENT_SCOPE)
  set(${out_commit} "${_commit}" PARENT_SCOPE)
endfunction()

# Replaces path with content unless it already holds exactly that, so that
# nothing downstream is rebuilt for an unchanged stamp.
function(hovrel_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" _old)
    if(_old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}.tmp" "${content}")
  file(RENAME "${path}.tmp" "${path}")
endfunction()

# The project's static libraries that target links, directly or not.
function(_hovrel_linked_libraries out target)
  set(_seen ${${out}})
  get_target_property(_type ${target} TYPE)
  set(_direct)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(_direct ${target} LINK_LIBRARIES)
  endif()
  get_target_property(_iface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(_lib IN LISTS _direct _iface)
    if(NOT TARGET "${_lib}" OR _lib IN_LIST _seen)
      continue()
    endif()
    get_target_property(_imported ${_lib} IMPORTED)
    if(_imported)
      continue()
    endif()
    list(APPEND _seen ${_lib})
    _hovrel_linked_libraries(_seen ${_lib})
  endforeach()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# Links the build stamps into executable target. Their source is written
# again whenever anything the executable links has changed (or the commit,
# version or tag has), that is whenever the executable is linked again, so the
# build time it prints is the time it was linked. The version and commit come
# from hovrel_version_describe, which runs on every build.
function(hovrel_build_stamp target)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_buildstamp.cpp")
  set(_libs)
  _hovrel_linked_libraries(_libs ${target})
  set(_files)
  foreach(_lib IN LISTS _libs)
    get_target_property(_libtype ${_lib} TYPE)
    if(_libtype STREQUAL "STATIC_LIBRARY")
      list(APPEND _files "$<TARGET_FILE:${_lib}>")
    endif()
  endforeach()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  list(TRANSFORM _sources PREPEND "${_dir}/" REGEX "^[^/]")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -DMODE=source "-DIN=${HOVREL_DESCRIBE_FILE}" "-DOUT=${_out}"
            -P "${PROJECT_SOURCE_DIR}/cmake/buildstamp.cmake"
    DEPENDS "${HOVREL_DESCRIBE_FILE}" ${_files} ${_sources} "${PROJECT_SOURCE_DIR}/cmake/buildstamp.cmake"
    COMMENT "Stamping ${target} with its version, commit and build time"
    VERBATIM)
  add_library(${target}_buildstamp OBJECT "${_out}")
  add_dependencies(${target}_buildstamp hovrel_version_describe)
  target_link_libraries(${target} PRIVATE ${target}_buildstamp)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(MODE STREQUAL "describe")
    hovrel_describe(_version _commit "${SOURCE_DIR}" "${VERSION}")
    hovrel_write_if_changed("${OUT}" "${_version}\n${_commit}\n")
  elseif(MODE STREQUAL "source")
    # Read by hand: a list would split a version holding ";" and join one
    # ending in a backslash to the next line.
    file(READ "${IN}" _describe)
    string(FIND "${_describe}" "\n" _nl)
    string(SUBSTRING "${_describe}" 0 ${_nl} _version)
    math(EXPR _start "${_nl} + 1")
    string(SUBSTRING "${_describe}" ${_start} -1 _commit)
    string(STRIP "${_commit}" _commit)
    string(TIMESTAMP _built "%Y-%m-%dT%H:%M:%SZ" UTC)
    # Strings from git and the cache variable become C string literals.
    foreach(_v IN ITEMS _version _commit)
      string(REPLACE "\\" "\\\\" ${_v} "${${_v}}")
      string(REPLACE "\"" "\\\"" ${_v} "${${_v}}")
    endforeach()
    string(CONCAT _src
      "// Generated by cmake/buildstamp.cmake at link time; do not edit.\n"
      "extern \"C\" {\n"
      "extern const char hovrel_stamp_version[] = \"${_version}\";\n"
      "extern const char hovrel_stamp_commit[] = \"${_commit}\";\n"
      "extern const char hovrel_stamp_built[] = \"${_built}\";\n"
      "}\n")
    hovrel_write_if_changed("${OUT}" "${_src}")
  else()
    message(FATAL_ERROR "buildstamp: unknown MODE \"${MODE}\"")
  endif()
endif()
