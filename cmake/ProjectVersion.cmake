# Reads the one version line of project.toml: exactly one line of the form
# version = "X" at the start of a line, or the configure step fails.
function(read_project_version toml_path out_var)
  file(READ "${toml_path}" _text)
  string(REPLACE "\r\n" "\n" _text "${_text}")
  string(REGEX MATCHALL "(^|\n)version[ \t\r\n]*=[ \t\r\n]*\"[^\"]*\"" _hits "${_text}")
  list(LENGTH _hits _count)
  if(NOT _count EQUAL 1)
    message(FATAL_ERROR "expected exactly one top-level version = \"...\" line in project.toml, found ${_count}")
  endif()
  string(REGEX REPLACE ".*\"([^\"]*)\"$" "\\1" _value "${_hits}")
  set(${out_var} "${_value}" PARENT_SCOPE)
endfunction()
