# Runs tplcheck and checks its exit status and what it wrote.
#   cmake -DTPLCHECK=... -DARGS=a@@b -DSTATUS=1 -DEXPECT=regex@@regex -DREJECT=regex
#         [-DWORKDIR=...] -P run_check.cmake
# Every EXPECT regex must match the output (standard output and error
# together); REJECT, when given, must not.
string(REPLACE "@@" ";" ARGS "${ARGS}")
string(REPLACE "@@" ";" EXPECT "${EXPECT}")
if(NOT WORKDIR)
  set(WORKDIR .)
endif()
execute_process(COMMAND ${TPLCHECK} ${ARGS} WORKING_DIRECTORY ${WORKDIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "tplcheck ${ARGS}: exit status ${status}, expected ${STATUS}\n${all}")
endif()
foreach(re IN LISTS EXPECT)
  if(NOT all MATCHES "${re}")
    message(FATAL_ERROR "tplcheck ${ARGS}: no line matches \"${re}\"\n${all}")
  endif()
endforeach()
if(REJECT AND all MATCHES "${REJECT}")
  message(FATAL_ERROR "tplcheck ${ARGS}: output matches \"${REJECT}\"\n${all}")
endif()
