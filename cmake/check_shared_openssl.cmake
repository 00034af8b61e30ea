# Fails unless the program at BINARY loads the system's shared libssl and
# libcrypto and holds no OpenSSL code of its own: a static copy would never
# get the distribution's security updates.
#
#   cmake -DBINARY=path -DREADELF=readelf -DNM=nm -P check_shared_openssl.cmake
foreach(v BINARY READELF NM)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()

execute_process(COMMAND ${READELF} --dynamic --wide ${BINARY}
                OUTPUT_VARIABLE _dynamic RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "readelf ${BINARY}: ${_err}")
endif()
foreach(lib libssl libcrypto)
  if(NOT _dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[${lib}\\.so\\.[0-9]+\\]")
    message(FATAL_ERROR "${BINARY} does not load ${lib}'s shared object (no NEEDED entry)")
  endif()
endforeach()

# A static copy beside the shared objects would still be used for the calls
# bound to it. Only the full symbol table shows it; a stripped program has
# none, and then the NEEDED entries are all there is to check.
execute_process(COMMAND ${NM} --defined-only ${BINARY}
                OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc ERROR_QUIET)
string(REGEX MATCHALL "\n[0-9a-f]+ [A-Za-z] (SSL|EVP|OPENSSL|CRYPTO|X509|BIO)_[A-Za-z0-9_]+" _own "\n${_symbols}")
if(_own)
  list(LENGTH _own _n)
  list(GET _own 0 _first)
  string(REGEX REPLACE "^\n[0-9a-f]+ [A-Za-z] " "" _first "${_first}")
  message(FATAL_ERROR "${BINARY} defines ${_n} OpenSSL symbols of its own (${_first}, ...): OpenSSL is linked statically")
endif()
message(STATUS "${BINARY} loads the shared libssl and libcrypto and holds no OpenSSL code")
