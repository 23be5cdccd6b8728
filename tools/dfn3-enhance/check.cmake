# Runs dfn3-enhance once and checks its exit code and output text.
execute_process(COMMAND ${TOOL} ${ARCHIVE} ${INPUT} ${OUTPUT}
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("exit ${code}\nstdout: ${out}\nstderr: ${err}")
if(NOT code EQUAL EXPECT_CODE)
  message(FATAL_ERROR "expected exit ${EXPECT_CODE}, got ${code}")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT_TEXT}")
  message(FATAL_ERROR "output does not match ${EXPECT_TEXT}")
endif()
if(EXPECT_CODE EQUAL 0 AND NOT EXISTS ${OUTPUT})
  message(FATAL_ERROR "no output file ${OUTPUT}")
endif()
