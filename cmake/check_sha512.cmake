# cmake -DFILE=<path> -DEXPECTED=<base64 sha512> -DNODE=<node> -P check_sha512.cmake
# Fails, naming both values in npm's integrity form, when the file's sha512 is not EXPECTED.
# (CMake's own hashes are hex only; npm's integrity value is base64.)
execute_process(
  COMMAND ${NODE} -e "process.stdout.write(require('crypto').createHash('sha512').update(require('fs').readFileSync(process.argv[1])).digest('base64'))" ${FILE}
  OUTPUT_VARIABLE actual RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT actual STREQUAL EXPECTED)
  get_filename_component(name ${FILE} NAME)
  message(FATAL_ERROR "${name}: sha512 mismatch: expected sha512-${EXPECTED}, got sha512-${actual}")
endif()
