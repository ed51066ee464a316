# Writes the trusted CA bundle that ships beside the program: the Mozilla root certificates of
# Debian's ca-certificates package, in file-name order, through a temporary file and a rename.
# Usage: cmake -DOUT=<file> -DSRC_DIR=<folder of .crt files> -P CaBundle.cmake
file(GLOB _certs "${SRC_DIR}/*.crt")
list(SORT _certs)
if(NOT _certs)
  message(FATAL_ERROR "no CA certificates in ${SRC_DIR} (install ca-certificates)")
endif()
set(_bundle "")
foreach(_c ${_certs})
  file(READ "${_c}" _pem)
  string(APPEND _bundle "${_pem}")
  if(NOT _pem MATCHES "\n$")
    string(APPEND _bundle "\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "${_bundle}")
file(RENAME "${OUT}.tmp" "${OUT}")
