# The program is built as layers, each a static library that links only the layers below it:
#
#   korrin_base      src/core: text, errors, files, the diagnostic log, paths, env, ...
#   korrin_storage   src/core/storage and the system statistics it reads; the clip schema (on base)
#   korrin_platform  src/platform: service interfaces, plain implementations, fakes (on base)
#   korrin_updater   src/core/updater: the update channel, with the pinned key's own archive
#                    korrin_manifest_key; the replacement and the start-up flow (on storage,
#                    platform)
#   korrin_bridge    src/core: the bridge object Api and the records beside it (on storage, platform)
#   korrin_app       src/app: the start-up sequence's testable half (on bridge, updater)
#   korrin_window    src/platform: the window layer, korrin_platform_qt (Qt) or
#                    korrin_platform_headless (no GUI) (on platform)
#
# Each layer's source list sits at the top of its folder's CMakeLists.txt. Every layer gets a link
# check: an executable that takes in the whole archive and only the layers below it, so a module
# that calls into a higher layer leaves an undefined symbol and breaks the build.
#
# Included by the main build and by the fuzz build (fuzz/), which builds the same layers.

get_filename_component(KORRIN_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
option(KORRIN_LAYER_CHECKS "Link each layer alone with the layers below it" ON)

# The libraries the core layers link.
find_package(nlohmann_json 3 REQUIRED)
# A validating reader fast enough to confirm a large record file before it is rewritten.
find_package(simdjson 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Threads REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(LibArchive REQUIRED)

# The link checks' one object: an empty main, so each archive is linked as a whole program.
if(KORRIN_LAYER_CHECKS)
  set(_main "${CMAKE_BINARY_DIR}/layer_checks/check_main.cpp")
  if(NOT EXISTS "${_main}")
    file(WRITE "${_main}" "int main() { return 0; }\n")
  endif()
  add_library(korrin_link_check_main OBJECT "${_main}")
endif()

# korrin_layer(<name> SOURCES <.cpp...> [SCHEMAS <.proto...>] LINKS <lower layers, libraries...>)
# Source paths are relative to the calling CMakeLists.txt.
function(korrin_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "SOURCES;SCHEMAS;LINKS")
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC "${KORRIN_ROOT}/src")
  target_link_libraries(${name} PUBLIC ${L_LINKS})

  # Schemas are compiled with their bare file name so the descriptor pool knows them by it; the
  # generated headers are included as "<name>.pb.h".
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/gen")
  foreach(schema ${L_SCHEMAS})
    get_filename_component(proto "${schema}" ABSOLUTE)
    get_filename_component(dir "${proto}" DIRECTORY)
    get_filename_component(stem "${proto}" NAME_WE)
    add_custom_command(OUTPUT "${gen}/${stem}.pb.cc" "${gen}/${stem}.pb.h"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${gen}"
      COMMAND protobuf::protoc --cpp_out "${gen}" -I "${dir}" "${proto}"
      DEPENDS "${proto}" protobuf::protoc VERBATIM)
    target_sources(${name} PRIVATE "${gen}/${stem}.pb.cc")
  endforeach()
  if(L_SCHEMAS)
    target_include_directories(${name} PUBLIC "${gen}")
  endif()

  if(KORRIN_LAYER_CHECKS)
    add_executable(${name}_link_check $<TARGET_OBJECTS:korrin_link_check_main>)
    target_link_libraries(${name}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
    set_target_properties(${name}_link_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/layer_checks")
  endif()
endfunction()
