# The JavaScript engine: QuickJS-ng's WebAssembly build from the npm package, checked against its
# known sha512, turned into C by wasm2c and compiled once as its own library (`zurno_quickjs`).
# Nothing of it is committed; it all lives in the build tree.
enable_language(C)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

set(QUICKJS_PACKAGE "quickjs-wasi@3.0.0")
set(QUICKJS_TARBALL_NAME "quickjs-wasi-3.0.0.tgz")
set(QUICKJS_SHA512 "X7ouKC4ZVf9bXQ8rsE7+L6TeBbesejAJH61x16xRaGAQGfBHHRcniWgzJZZVtHc8rS9yVsY+Tvk8/usAosg4bg==")
set(QUICKJS_DIR ${CMAKE_BINARY_DIR}/quickjs)
set(QUICKJS_WASM ${QUICKJS_DIR}/package/quickjs.wasm)

find_program(NPM_PROGRAM npm REQUIRED)
find_program(NODE_PROGRAM node REQUIRED)
find_program(WASM2C_PROGRAM wasm2c REQUIRED)
find_file(WASM_RT_IMPL wasm-rt-impl.c PATHS /usr/share/wabt/wasm2c /usr/src/wasm2c NO_DEFAULT_PATH REQUIRED)
get_filename_component(WASM_RT_IMPL_DIR ${WASM_RT_IMPL} DIRECTORY)

if(NOT EXISTS ${QUICKJS_WASM})
  file(MAKE_DIRECTORY ${QUICKJS_DIR})
  set(tarball ${QUICKJS_DIR}/${QUICKJS_TARBALL_NAME})
  if(NOT EXISTS ${tarball})
    message(STATUS "Fetching ${QUICKJS_PACKAGE} with npm pack")
    execute_process(COMMAND ${NPM_PROGRAM} pack ${QUICKJS_PACKAGE} --silent
                    WORKING_DIRECTORY ${QUICKJS_DIR} RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
    if(NOT rc EQUAL 0 OR NOT EXISTS ${tarball})
      message(FATAL_ERROR "npm pack ${QUICKJS_PACKAGE} failed: ${err}")
    endif()
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DFILE=${tarball} -DEXPECTED=${QUICKJS_SHA512} -DNODE=${NODE_PROGRAM}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_sha512.cmake
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE ${tarball})
    string(STRIP "${err}" err)
    message(FATAL_ERROR "${err}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${QUICKJS_DIR} PATTERNS package/quickjs.wasm)
endif()

add_custom_command(
  OUTPUT ${QUICKJS_DIR}/quickjs.c ${QUICKJS_DIR}/quickjs.h
  COMMAND ${WASM2C_PROGRAM} ${QUICKJS_WASM} -n qjs -o ${QUICKJS_DIR}/quickjs.c
  DEPENDS ${QUICKJS_WASM}
  COMMENT "wasm2c quickjs.wasm"
  VERBATIM)

# Explicit bounds checks and a call-depth count instead of guard pages and a SIGSEGV handler, so
# that a trap is an ordinary call (`zurno_wasm_trap`, which throws) and no process-wide signal
# handler is installed. -fexceptions lets that throw unwind through the generated frames.
# The hooks the runtime calls, defined by the engine's host layer (src/script/engine.cpp).
# Written only when it changes, so that configuring again does not rebuild the engine.
file(WRITE ${QUICKJS_DIR}/zurno_wasm_hooks.h.new
  "#include <stdint.h>\nextern uint32_t zurno_wasm_max_call_depth;\n__attribute__((noreturn)) void zurno_wasm_trap(int code);\n")
file(COPY_FILE ${QUICKJS_DIR}/zurno_wasm_hooks.h.new ${QUICKJS_DIR}/zurno_wasm_hooks.h ONLY_IF_DIFFERENT)
add_library(zurno_quickjs STATIC ${QUICKJS_DIR}/quickjs.c ${WASM_RT_IMPL})
set_source_files_properties(${QUICKJS_DIR}/quickjs.c ${WASM_RT_IMPL} PROPERTIES LANGUAGE C)
# The engine's memory.grow goes through the host's policy (the out-of-memory reserve), which then
# calls the runtime's own grow.
set_source_files_properties(${QUICKJS_DIR}/quickjs.c PROPERTIES COMPILE_DEFINITIONS
  wasm_rt_grow_memory=zurno_wasm_grow_memory)
target_include_directories(zurno_quickjs PUBLIC ${QUICKJS_DIR} ${WASM_RT_IMPL_DIR})
target_compile_definitions(zurno_quickjs PUBLIC
  WASM_RT_MEMCHECK_SIGNAL_HANDLER=0 WASM_RT_USE_STACK_DEPTH_COUNT=1
  WASM_RT_MAX_CALL_STACK_DEPTH=zurno_wasm_max_call_depth
  WASM_RT_TRAP_HANDLER=zurno_wasm_trap)
target_compile_options(zurno_quickjs PRIVATE -O2 -g0 -w -fexceptions -include ${QUICKJS_DIR}/zurno_wasm_hooks.h)
