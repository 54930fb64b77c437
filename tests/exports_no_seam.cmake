# Fails when a shipped program's dynamic symbol table names a test hook (core/read_seam.hpp):
# a library loaded beside the program could then take what passes through it.
#   cmake -DNM=nm -DPROGRAM=path -P exports_no_seam.cmake
execute_process(COMMAND ${NM} -D ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${PROGRAM} failed (${status})")
endif()
string(REGEX MATCHALL "[^\n]*tavik_[a-z_]*seam[^\n]*" exported "${symbols}")
if(exported)
  message(FATAL_ERROR "${PROGRAM} exports a test hook:\n${exported}")
endif()
message(STATUS "${PROGRAM}: no test hook among its dynamic symbols")
