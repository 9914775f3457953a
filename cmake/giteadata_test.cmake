# Runs the fetch logic of giteadata.cmake against file:// fixtures:
#   cmake -DDATA_DIR=<folder with the real files> -DWORK=<scratch dir> -P giteadata_test.cmake
# Each case configures nothing: it runs a small driver script in its own
# process, since a failed fetch ends the process that runs it.

set(_module "${CMAKE_CURRENT_LIST_DIR}/giteadata.cmake")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/fixtures")
set(_good_ini "${DATA_DIR}/app.example-1.27.0.ini")
set(_good_key "${DATA_DIR}/release-signing-key.asc")
file(WRITE "${WORK}/fixtures/bad.ini" "[server]\nAPP_NAME = not Gitea's\n")
file(SHA256 "${WORK}/fixtures/bad.ini" _bad_sha)
file(WRITE "${WORK}/fixtures/bad.asc" "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnot a key\n-----END PGP PUBLIC KEY BLOCK-----\n")

# Runs one pick in a fresh process; sets RC and OUT in the caller.
function(run_pick name shared fetch example_url key_url)
  set(_driver "${WORK}/${name}.cmake")
  file(WRITE "${_driver}"
    "include(\"${_module}\")\n"
    "hovrel_gitea_pick_data_dir(_dir \"${shared}\" \"${fetch}\" \"${example_url}\" \"${key_url}\")\n"
    "message(\"picked: \${_dir}\")\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -P "${_driver}" RESULT_VARIABLE _rc
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  set(RC "${_rc}" PARENT_SCOPE)
  set(OUT "${_out}" PARENT_SCOPE)
endfunction()

macro(check name)
  if(NOT (${ARGN}))
    message(SEND_ERROR "${name}: expected ${ARGN}\n--- output (rc ${RC}) ---\n${OUT}")
  endif()
endmacro()

# CMake wraps long messages: compare with every run of blanks and line ends
# made one blank.
macro(check_contains name text)
  string(REGEX REPLACE "[ \n]+" " " _flat_out "${OUT}")
  string(REGEX REPLACE "[ \n]+" " " _flat_text "${text}")
  string(FIND "${_flat_out}" "${_flat_text}" _at)
  if(_at EQUAL -1)
    message(SEND_ERROR "${name}: output lacks \"${text}\"\n--- output (rc ${RC}) ---\n${OUT}")
  endif()
endmacro()

# No partial or stray file may remain in a fetch folder after a failure.
macro(check_only name dir)
  file(GLOB _left RELATIVE "${dir}" "${dir}/*" "${dir}/.*")
  set(_want ${ARGN})
  if(NOT "${_left}" STREQUAL "${_want}")
    message(SEND_ERROR "${name}: ${dir} holds [${_left}], want [${_want}]")
  endif()
endmacro()

set(_absent "${WORK}/no-shared-folder")
set(_ini_url "file://${_good_ini}")
set(_key_url "file://${_good_key}")

# Right files: both in place under their names.
run_pick(good "${_absent}" "${WORK}/good" "${_ini_url}" "${_key_url}")
check(good RC EQUAL 0)
check_contains(good "picked: ${WORK}/good")
check_only(good "${WORK}/good" app.example-1.27.0.ini release-signing-key.asc)
file(SHA256 "${WORK}/good/app.example-1.27.0.ini" _got)
check(good _got STREQUAL "6740c6a5a5e81a1513e4cbb8c7342bd777f3a06ab08da4f8fcf13126236f4043")

# A good copy already there is reused: the URLs lead nowhere now.
run_pick(reuse "${_absent}" "${WORK}/good" "file://${WORK}/gone.ini" "file://${WORK}/gone.asc")
check(reuse RC EQUAL 0)

# Wrong hash: the file, the URL, both hashes and the hint; nothing left.
run_pick(badhash "${_absent}" "${WORK}/badhash" "file://${WORK}/fixtures/bad.ini" "${_key_url}")
check(badhash NOT RC EQUAL 0)
check_contains(badhash "gitea data: app.example-1.27.0.ini from file://${WORK}/fixtures/bad.ini has sha256 ${_bad_sha}, want 6740c6a5a5e81a1513e4cbb8c7342bd777f3a06ab08da4f8fcf13126236f4043.")
check_contains(badhash "Put app.example-1.27.0.ini and release-signing-key.asc in ${_absent}, or set HOVREL_GITEA_DATA_DIR")
check_only(badhash "${WORK}/badhash")

# Transfer error.
run_pick(transfer "${_absent}" "${WORK}/transfer" "file://${WORK}/gone.ini" "${_key_url}")
check(transfer NOT RC EQUAL 0)
check_contains(transfer "gitea data: downloading app.example-1.27.0.ini from file://${WORK}/gone.ini failed: ")
check_only(transfer "${WORK}/transfer")

# A key block that holds no key.
run_pick(badkey "${_absent}" "${WORK}/badkey" "${_ini_url}" "file://${WORK}/fixtures/bad.asc")
check(badkey NOT RC EQUAL 0)
check_contains(badkey "gitea data: release-signing-key.asc from file://${WORK}/fixtures/bad.asc: no OpenPGP key could be read from it.")
check_only(badkey "${WORK}/badkey" app.example-1.27.0.ini)

# The shared folder present: nothing is fetched, whatever the URLs say.
file(MAKE_DIRECTORY "${WORK}/shared")
run_pick(shared "${WORK}/shared" "${WORK}/unused" "file://${WORK}/gone.ini" "file://${WORK}/gone.asc")
check(shared RC EQUAL 0)
check_contains(shared "picked: ${WORK}/shared")
check(shared NOT EXISTS "${WORK}/unused")
