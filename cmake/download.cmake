# Run as `cmake -DURL=... -DDEST=... [-DSHA256=...] -P download.cmake`. A
# separate process because a hash mismatch in file(DOWNLOAD) is a hard error:
# the caller reads this process's output and words the failure itself.
if(SHA256)
  set(_hash EXPECTED_HASH SHA256=${SHA256})
else()
  set(_hash)
endif()
file(DOWNLOAD "${URL}" "${DEST}" ${_hash} TLS_VERIFY ON INACTIVITY_TIMEOUT 60 TIMEOUT 600
     STATUS _status)
list(GET _status 0 _code)
if(NOT _code EQUAL 0)
  list(GET _status 1 _msg)
  message(FATAL_ERROR "status: [${_code};\"${_msg}\"]")
endif()
