# The libraries' one-way order, enforced by the build.
#
# A library may name as dependencies only libraries declared before it, so the dependency graph
# cannot have a cycle. And a source file may include only headers of its own library and of the
# libraries below it: the `zurno_layers` check, which every library's build runs first, fails the
# build with each offending include. (All libraries share `src/` as include directory, so without
# it the compiler would accept an include against the order.)

# Records the files (sources and headers) and direct dependencies of one library. Called by
# zurno_module with the same arguments it takes.
function(zurno_layer name)
  cmake_parse_arguments(L "" "" "DIRS;DEPS" ${ARGN})
  foreach(dep IN LISTS L_DEPS)
    if(NOT dep IN_LIST ZURNO_MODULES)
      message(FATAL_ERROR "${name} depends on ${dep}, which is not declared before it")
    endif()
  endforeach()
  set(owned "")
  foreach(dir IN LISTS L_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.hpp)
    list(APPEND owned ${found})
  endforeach()
  set_property(GLOBAL PROPERTY ZURNO_LAYER_${name}_FILES ${owned})
  set_property(GLOBAL PROPERTY ZURNO_LAYER_${name}_DEPS ${L_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZURNO_LAYER_NAMES ${name})
endfunction()

# Writes the map of every recorded library and adds the check; call after the last zurno_module.
function(zurno_check_layers)
  get_property(names GLOBAL PROPERTY ZURNO_LAYER_NAMES)
  set(map_file ${CMAKE_BINARY_DIR}/zurno_layers_map.cmake)
  set(body "set(ZURNO_SRC \"${CMAKE_SOURCE_DIR}/src\")\nset(ZURNO_LAYER_NAMES \"${names}\")\n")
  foreach(name IN LISTS names)
    get_property(files GLOBAL PROPERTY ZURNO_LAYER_${name}_FILES)
    get_property(deps GLOBAL PROPERTY ZURNO_LAYER_${name}_DEPS)
    string(APPEND body "set(ZURNO_LAYER_${name}_FILES \"${files}\")\nset(ZURNO_LAYER_${name}_DEPS \"${deps}\")\n")
  endforeach()
  file(WRITE ${map_file}.new "${body}")
  file(COPY_FILE ${map_file}.new ${map_file} ONLY_IF_DIFFERENT)
  file(GLOB_RECURSE all_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp)
  set(stamp ${CMAKE_BINARY_DIR}/zurno_layers.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMAP=${map_file} -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${map_file} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake ${all_files}
    COMMENT "Checking that each library includes only itself and the libraries below it"
    VERBATIM)
  add_custom_target(zurno_layers ALL DEPENDS ${stamp})
  foreach(name IN LISTS names)
    add_dependencies(${name} zurno_layers)
  endforeach()
endfunction()
