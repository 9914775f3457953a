# Fails when product code syncs or renames a file other than through
# internal/base/durable.hpp. The tests hear every sync and rename through
# that seam and hold each replace to "the file synced before its rename, the
# directory after it"; a bare call would be a replace they cannot see.
# Tests and the test kit may call what they like.
#   cmake -DROOT=<source root> -P durable_calls.cmake
if(NOT ROOT)
  message(FATAL_ERROR "durable calls: pass -DROOT=<source root>")
endif()

file(GLOB_RECURSE _files RELATIVE "${ROOT}" "${ROOT}/internal/*.cpp" "${ROOT}/internal/*.hpp"
     "${ROOT}/cmd/*.cpp" "${ROOT}/cmd/*.hpp")
set(_bare "(::|std::|fs::|filesystem::)(fsync|fdatasync|syncfs|rename|renameat|renameat2)[ \t]*\\(")
set(_found "")
set(_n 0)
foreach(f IN LISTS _files)
  if(f MATCHES "_test\\.(cpp|hpp)$" OR f MATCHES "^internal/testkit/" OR f STREQUAL "internal/base/durable.cpp")
    continue()
  endif()
  math(EXPR _n "${_n} + 1")
  file(STRINGS "${ROOT}/${f}" _lines REGEX "${_bare}")
  foreach(l IN LISTS _lines)
    string(STRIP "${l}" l)
    if(NOT l MATCHES "^//")
      string(APPEND _found "  ${f}: ${l}\n")
    endif()
  endforeach()
endforeach()

if(_found)
  message(FATAL_ERROR "durable calls: a bare sync or rename:\n${_found}"
          "Use base::SyncFd, base::SyncPath, base::RenameAt or base::Rename (internal/base/durable.hpp).")
endif()
message(STATUS "durable calls: ${_n} files, every sync and rename through the seam")
