# Test of the build's image check and generation (run with cmake -P, given
# SCRIPT = FirmwareImage.cmake and WORK = a scratch directory): files that
# are not exactly 76,080 bytes are refused with a text naming their size,
# a right-sized file is carried byte for byte, no file gives the placeholder.
# A folder of this run's own: two runs at once never share one.
string(RANDOM LENGTH 12 _run)
set(WORK "${WORK}/${_run}")
file(MAKE_DIRECTORY "${WORK}")

function(generate input out_var result_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${WORK}/out.cpp -P ${SCRIPT}
                  RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  # CMake wraps its messages: compare them with the line breaks taken out.
  string(REGEX REPLACE "[ \n]+" " " error "${error}")
  set(${out_var} "${error}" PARENT_SCOPE)
  set(${result_var} "${result}" PARENT_SCOPE)
endfunction()

function(expect_refused input pattern)
  file(REMOVE "${WORK}/out.cpp")
  generate("${input}" error result)
  if(result EQUAL 0 OR NOT error MATCHES "${pattern}" OR EXISTS "${WORK}/out.cpp")
    message(FATAL_ERROR "${input} was not refused with '${pattern}': ${result} ${error}")
  endif()
endfunction()

foreach(size 0 76079 76081 152160)
  string(REPEAT "a" ${size} content)
  file(WRITE "${WORK}/image-${size}.bin" "${content}")
  expect_refused("${WORK}/image-${size}.bin" "holds ${size} bytes; the tester's raw firmware image is exactly 76080 bytes")
endforeach()
expect_refused("${WORK}/missing.bin" "is not a file")
expect_refused("${WORK}" "is not a file")

string(REPEAT "a" 76080 content)
file(WRITE "${WORK}/image.bin" "${content}")
generate("${WORK}/image.bin" error result)
file(READ "${WORK}/out.cpp" source)
string(REGEX MATCHALL "0x61," carried "${source}")
list(LENGTH carried count)
if(NOT result EQUAL 0 OR NOT count EQUAL 76080 OR NOT source MATCHES "FIRMWARE_IMAGE_IS_PLACEHOLDER = false;")
  message(FATAL_ERROR "a 76080-byte file was not carried: ${result} ${error} (${count} bytes)")
endif()

generate("" error result)
file(READ "${WORK}/out.cpp" source)
string(REGEX MATCHALL "0xff," carried "${source}")
list(LENGTH carried count)
string(REGEX MATCHALL "0x[0-9a-f][0-9a-f]" all "${source}")
list(LENGTH all total)
if(NOT result EQUAL 0 OR NOT count EQUAL 76080 OR NOT total EQUAL 76080
   OR NOT source MATCHES "FIRMWARE_IMAGE_IS_PLACEHOLDER = true;")
  message(FATAL_ERROR "the placeholder is not 76080 bytes of 0xff: ${result} ${error} (${count} of ${total})")
endif()
file(REMOVE_RECURSE "${WORK}")
