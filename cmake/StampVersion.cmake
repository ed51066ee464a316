# Writes the version that the version module reads from the project file, so the build and the
# program never disagree about it: runs the built pellam-version on PROJECT and writes what it
# prints to OUT through a temporary file and a rename.
# Usage: cmake -DTOOL=<pellam-version> -DPROJECT=<project.toml> -DOUT=<VERSION> -P StampVersion.cmake
execute_process(COMMAND "${TOOL}" --file "${PROJECT}"
  OUTPUT_VARIABLE _version ERROR_VARIABLE _error RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${_error}")
endif()
file(WRITE "${OUT}.tmp" "${_version}")
file(RENAME "${OUT}.tmp" "${OUT}")
