# Gitea's two published files that the build embeds (its example app.ini and
# its release-signing key). They are Gitea's, not part of this repository: a
# checkout beside ../shared/data/gitea uses that folder; otherwise configuring
# fetches them into the build tree, checks them and embeds them from there.

set(HOVREL_GITEA_EXAMPLE_FILE "app.example-1.27.0.ini")
set(HOVREL_GITEA_EXAMPLE_SHA256 "6740c6a5a5e81a1513e4cbb8c7342bd777f3a06ab08da4f8fcf13126236f4043")
set(HOVREL_GITEA_KEY_FILE "release-signing-key.asc")
set(HOVREL_GITEA_KEY_FINGERPRINT "7C9E68152594688862D62AF62D9AE806EC1592E2")
set(_hovrel_giteadata_dir "${CMAKE_CURRENT_LIST_DIR}")

# The key server's lookup prefix, read from the one place the key store takes
# it from, so that the build and the running console ask the same server.
function(hovrel_gitea_key_lookup_prefix out)
  file(READ "${_hovrel_giteadata_dir}/../internal/gitea/settings.hpp" _settings)
  if(NOT _settings MATCHES "kKeyServerLookupPrefix =[ \t\r\n]*\"([^\"]+)\"")
    message(FATAL_ERROR "gitea data: no kKeyServerLookupPrefix in internal/gitea/settings.hpp")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(_hovrel_gitea_data_fail dir)
  string(JOIN "" _msg ${ARGN})
  get_filename_component(_dir "${dir}" ABSOLUTE)
  message(FATAL_ERROR "gitea data: ${_msg}\n"
    "Put ${HOVREL_GITEA_EXAMPLE_FILE} and ${HOVREL_GITEA_KEY_FILE} in ${_dir}, or set "
    "HOVREL_GITEA_DATA_DIR to a folder that holds them.")
endfunction()

# Downloads url to part (removed again on failure); sets out_error to the
# transfer error or "sha256 <received>" on a hash mismatch, empty on success.
function(_hovrel_gitea_download url part sha256 out_error)
  file(REMOVE "${part}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DURL=${url}" "-DDEST=${part}" "-DSHA256=${sha256}"
            -P "${_hovrel_giteadata_dir}/download.cmake"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  set(_error "")
  if(NOT _rc EQUAL 0)
    if(_out MATCHES "status: \\[([0-9]+);\"([^\"]*)\"\\]" AND NOT CMAKE_MATCH_1 EQUAL 0)
      set(_error "${CMAKE_MATCH_2} (curl code ${CMAKE_MATCH_1})")
    elseif(_out MATCHES "actual hash: \\[([0-9a-fA-F]+)\\]")
      set(_error "sha256 ${CMAKE_MATCH_1}")
    else()
      string(STRIP "${_out}" _out)
      set(_error "${_out}")
    endif()
    file(REMOVE "${part}")
  endif()
  set(${out_error} "${_error}" PARENT_SCOPE)
endfunction()

# Checks an armored key block with the rnp tools in a throw-away home: exactly
# one primary key, the one with fingerprint, usable now, with a signing subkey
# usable now. Sets out_error to what is wrong, empty when all holds.
function(_hovrel_gitea_check_key file fingerprint out_error)
  find_program(HOVREL_RNPKEYS rnpkeys)
  if(NOT HOVREL_RNPKEYS)
    set(${out_error} "rnpkeys (package rnp) is needed to check the key; scripts/setup installs it"
        PARENT_SCOPE)
    return()
  endif()
  string(RANDOM LENGTH 12 _suffix)
  get_filename_component(_parent "${file}" DIRECTORY)
  set(_home "${_parent}/.rnp-check-${_suffix}")
  file(MAKE_DIRECTORY "${_home}")
  execute_process(COMMAND "${HOVREL_RNPKEYS}" --homedir "${_home}" --import "${file}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _ignored ERROR_VARIABLE _ignored)
  set(_list "")
  if(_rc EQUAL 0)
    execute_process(COMMAND "${HOVREL_RNPKEYS}" --homedir "${_home}" --list-keys
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _list ERROR_VARIABLE _ignored)
  endif()
  file(REMOVE_RECURSE "${_home}")
  if(NOT _rc EQUAL 0)
    set(${out_error} "no OpenPGP key could be read from it" PARENT_SCOPE)
    return()
  endif()

  string(TOLOWER "${fingerprint}" _want)
  string(REPLACE "\n" ";" _lines "${_list}")
  set(_primaries "")
  set(_primary_usable FALSE)
  set(_signing FALSE)
  set(_kind "")
  set(_usable FALSE)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^(pub|sub) ")
      set(_kind "${CMAKE_MATCH_1}")
      set(_usable TRUE)
      if(_line MATCHES "\\[(EXPIRED|REVOKED|INVALID)")
        set(_usable FALSE)
      endif()
      set(_sign FALSE)
      if(_line MATCHES "\\[[A-Z]*S[A-Z]*\\]")
        set(_sign TRUE)
      endif()
      if(_kind STREQUAL "sub" AND _sign AND _usable)
        set(_signing TRUE)
      endif()
    elseif(_line MATCHES "^ +([0-9a-f]+)$" AND _kind STREQUAL "pub")
      list(APPEND _primaries "${CMAKE_MATCH_1}")
      if(CMAKE_MATCH_1 STREQUAL _want AND _usable)
        set(_primary_usable TRUE)
      endif()
      set(_kind "")
    endif()
  endforeach()

  list(LENGTH _primaries _count)
  string(TOUPPER "${_primaries}" _got)
  string(REPLACE ";" ", " _got "${_got}")
  if(NOT _count EQUAL 1)
    set(${out_error} "${_count} primary keys (${_got}), want exactly one, ${fingerprint}"
        PARENT_SCOPE)
  elseif(NOT _got STREQUAL fingerprint)
    set(${out_error} "fingerprint ${_got}, want ${fingerprint}" PARENT_SCOPE)
  elseif(NOT _primary_usable)
    set(${out_error} "key ${fingerprint} is expired, revoked or invalid" PARENT_SCOPE)
  elseif(NOT _signing)
    set(${out_error} "key ${fingerprint} has no signing subkey valid now" PARENT_SCOPE)
  else()
    set(${out_error} "" PARENT_SCOPE)
  endif()
endfunction()

# Makes dir hold both files, fetching what is missing or wrong; a good copy
# already there is kept. Fails configuring, naming the file, the URL and what
# was wrong, and leaves no partial file behind.
function(hovrel_gitea_fetch_data dir example_url key_url hint_dir)
  file(MAKE_DIRECTORY "${dir}")

  set(_example "${dir}/${HOVREL_GITEA_EXAMPLE_FILE}")
  set(_have "")
  if(EXISTS "${_example}")
    file(SHA256 "${_example}" _have)
  endif()
  if(NOT _have STREQUAL HOVREL_GITEA_EXAMPLE_SHA256)
    message(STATUS "gitea data: fetching ${HOVREL_GITEA_EXAMPLE_FILE} from ${example_url}")
    _hovrel_gitea_download("${example_url}" "${_example}.part" "${HOVREL_GITEA_EXAMPLE_SHA256}" _err)
    if(_err MATCHES "^sha256 (.*)$")
      _hovrel_gitea_data_fail("${hint_dir}"
        "${HOVREL_GITEA_EXAMPLE_FILE} from ${example_url} has sha256 ${CMAKE_MATCH_1}, "
        "want ${HOVREL_GITEA_EXAMPLE_SHA256}.")
    elseif(_err)
      _hovrel_gitea_data_fail("${hint_dir}"
        "downloading ${HOVREL_GITEA_EXAMPLE_FILE} from ${example_url} failed: ${_err}.")
    endif()
    file(RENAME "${_example}.part" "${_example}")
  endif()

  set(_key "${dir}/${HOVREL_GITEA_KEY_FILE}")
  set(_err "missing")
  if(EXISTS "${_key}")
    _hovrel_gitea_check_key("${_key}" "${HOVREL_GITEA_KEY_FINGERPRINT}" _err)
  endif()
  if(_err)
    message(STATUS "gitea data: fetching ${HOVREL_GITEA_KEY_FILE} from ${key_url}")
    # A key server's answer changes when Gitea renews the key: checked by
    # what the key is, not by a hash of its bytes.
    _hovrel_gitea_download("${key_url}" "${_key}.part" "" _err)
    if(_err)
      _hovrel_gitea_data_fail("${hint_dir}"
        "downloading ${HOVREL_GITEA_KEY_FILE} from ${key_url} failed: ${_err}.")
    endif()
    _hovrel_gitea_check_key("${_key}.part" "${HOVREL_GITEA_KEY_FINGERPRINT}" _err)
    if(_err)
      file(REMOVE "${_key}.part")
      _hovrel_gitea_data_fail("${hint_dir}"
        "${HOVREL_GITEA_KEY_FILE} from ${key_url}: ${_err}.")
    endif()
    file(RENAME "${_key}.part" "${_key}")
  endif()
endfunction()

# The folder to embed from: shared_dir when it exists, else fetch_dir after
# fetching into it.
function(hovrel_gitea_pick_data_dir out shared_dir fetch_dir example_url key_url)
  if(IS_DIRECTORY "${shared_dir}")
    set(${out} "${shared_dir}" PARENT_SCOPE)
    return()
  endif()
  hovrel_gitea_fetch_data("${fetch_dir}" "${example_url}" "${key_url}" "${shared_dir}")
  set(${out} "${fetch_dir}" PARENT_SCOPE)
endfunction()
