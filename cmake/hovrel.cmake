# Precompiled headers: the standard library, fmt and GoogleTest headers that
# nearly every file includes are parsed once per build, not once per file.
# Every component's library reuses hovrel_pch and every test binary
# hovrel_pch_test; reuse needs the same flags and definitions, hence the same
# links as hovrel_base gives everyone (a mismatch only warns, with
# -Winvalid-pch, and that file parses its headers itself). Configure with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON to check that each file includes what
# it uses.
set(HOVREL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string>
  <string_view> <system_error> <thread> <utility> <vector> <fmt/format.h>)
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/hovrel_pch.cpp" CONTENT "")
add_library(hovrel_pch OBJECT "${PROJECT_BINARY_DIR}/hovrel_pch.cpp")
target_link_libraries(hovrel_pch PRIVATE fmt::fmt Threads::Threads)
target_precompile_headers(hovrel_pch PRIVATE ${HOVREL_PCH_HEADERS})
add_library(hovrel_pch_test OBJECT "${PROJECT_BINARY_DIR}/hovrel_pch.cpp")
target_link_libraries(hovrel_pch_test PRIVATE fmt::fmt Threads::Threads GTest::gmock)
target_precompile_headers(hovrel_pch_test PRIVATE ${HOVREL_PCH_HEADERS}
                          <gtest/gtest.h> <gmock/gmock.h>)

# One static library per component folder: every .cpp that is not a test or a
# benchmark belongs to the library, every *_test.cpp to the component's single
# test executable. A *_dbtest.cpp is a test binary the folder builds itself.
# New files are picked up without editing the lists.
function(hovrel_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_lib)
  set(_tests)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests "${f}")
    elseif(NOT f MATCHES "_(bench|dbtest)\\.cpp$")
      list(APPEND _lib "${f}")
    endif()
  endforeach()
  set(target "hovrel_${name}")
  if(_lib)
    add_library(${target} STATIC ${_lib})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
  if(_lib)
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_precompile_headers(${target} REUSE_FROM hovrel_pch)
  endif()
  if(_tests)
    add_executable(${target}_test ${_tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS}
                          hovrel_testkit GTest::gmock GTest::gtest_main)
    target_precompile_headers(${target}_test REUSE_FROM hovrel_pch_test)
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Turns data files into a generated source file: g++ 12 has no #embed.
# Each file becomes `std::string_view <symbol>()` in namespace <ns>.
function(hovrel_embed target ns)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp")
  set(_args)
  set(_deps)
  foreach(pair IN LISTS ARGN)
    string(REPLACE "=" ";" _kv "${pair}")
    list(GET _kv 0 _sym)
    list(GET _kv 1 _file)
    list(APPEND _args "${_sym}=${_file}")
    list(APPEND _deps "${_file}")
  endforeach()
  string(REPLACE ";" "|" _joined "${_args}")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DNS=${ns} "-DFILES=${_joined}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
    DEPENDS ${_deps} "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
    COMMENT "Embedding data into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()

# One family of the core's operations (internal/core/<family>): its sources
# form an object library that joins hovrel_core, because Core implements
# every family's operations and so they link as one unit; its tests are a
# test binary of their own.
function(hovrel_core_family name)
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_lib)
  set(_tests)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests "${f}")
    elseif(NOT f MATCHES "_(bench|dbtest)\\.cpp$")
      list(APPEND _lib "${f}")
    endif()
  endforeach()
  set(_stages)
  foreach(f IN LISTS _tests)
    if(f MATCHES "_stages_test\\.cpp$")
      list(APPEND _stages "${f}")
    endif()
  endforeach()
  if(_stages)
    list(REMOVE_ITEM _tests ${_stages})
  endif()
  set(target "hovrel_core_${name}")
  add_library(${target} OBJECT ${_lib})
  target_link_libraries(${target} PUBLIC ${HOVREL_CORE_DEPS})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_sources(hovrel_core PRIVATE $<TARGET_OBJECTS:${target}>)
  target_precompile_headers(${target} REUSE_FROM hovrel_pch)
  if(_tests)
    add_executable(${target}_test ${_tests})
    target_link_libraries(${target}_test PRIVATE hovrel_core hovrel_testkit hovrel_testkit_ops
                          GTest::gmock GTest::gtest_main)
    target_precompile_headers(${target}_test REUSE_FROM hovrel_pch_test)
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endif()
  # The stage matrices (*_stages_test.cpp): every stage of an operation
  # failed and cancelled in turn, a binary of their own under the label
  # "stages".
  if(_stages)
    add_executable(${target}_stages_test ${_stages})
    target_link_libraries(${target}_stages_test PRIVATE hovrel_core hovrel_testkit hovrel_testkit_ops
                          hovrel_testkit_matrix GTest::gmock GTest::gtest_main)
    target_precompile_headers(${target}_stages_test REUSE_FROM hovrel_pch_test)
    gtest_discover_tests(${target}_stages_test DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 LABELS stages)
  endif()
endfunction()

# The headers of an imported library without linking it, for the libraries
# the binary opens on first use through base::DynLib: a component that links
# only these cannot call the library behind the loader's back (the link of
# the binary fails). The soname of lib<lib> among the imported libraries
# becomes the definition <define>, so that the library opened at run time is
# the one whose headers the code was compiled with.
function(hovrel_headers_only name imported lib define)
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE
    $<TARGET_PROPERTY:${imported},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${name} INTERFACE $<TARGET_PROPERTY:${imported},INTERFACE_COMPILE_OPTIONS>)
  get_target_property(_libs ${imported} INTERFACE_LINK_LIBRARIES)
  set(_file)
  foreach(_l IN LISTS _libs)
    if(_l MATCHES "/lib${lib}\\.so$")
      set(_file "${_l}")
    endif()
  endforeach()
  if(NOT _file)
    message(FATAL_ERROR "${imported} lists no lib${lib}.so (${_libs})")
  endif()
  execute_process(COMMAND "${CMAKE_READELF}" -d "${_file}" OUTPUT_VARIABLE _dynamic
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR NOT _dynamic MATCHES "Library soname: \\[([^]]+)\\]")
    message(FATAL_ERROR "cannot read the soname of ${_file} with ${CMAKE_READELF}")
  endif()
  target_compile_definitions(${name} INTERFACE "${define}=\"${CMAKE_MATCH_1}\"")
endfunction()
