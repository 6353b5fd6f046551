# The tester firmware image the program carries. Included, it defines
# kx71r_check_firmware_image(); run as a script
#   cmake -DINPUT=<raw image or empty> -DOUTPUT=<file.cpp> -P FirmwareImage.cmake
# it writes the C++ source that defines vedo::FIRMWARE_IMAGE and
# vedo::FIRMWARE_IMAGE_IS_PLACEHOLDER: the file's bytes, or without a file a
# placeholder of erased flash (0xFF) that update_firmware refuses to write.
set(KX71R_FIRMWARE_IMAGE_LEN 76080)

# Stops the configuration (or the generation) unless `path` is empty or names
# a file of exactly KX71R_FIRMWARE_IMAGE_LEN bytes.
function(kx71r_check_firmware_image path)
  if(path STREQUAL "")
    return()
  endif()
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "KX71R_FIRMWARE_IMAGE: ${path} is not a file")
  endif()
  file(SIZE "${path}" size)
  if(NOT size EQUAL KX71R_FIRMWARE_IMAGE_LEN)
    message(FATAL_ERROR "KX71R_FIRMWARE_IMAGE: ${path} holds ${size} bytes; "
                        "the tester's raw firmware image is exactly ${KX71R_FIRMWARE_IMAGE_LEN} bytes")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OUTPUT)
  # The file may have changed since the configuration: check it again.
  kx71r_check_firmware_image("${INPUT}")
  if(INPUT STREQUAL "")
    string(REPEAT "0xff," ${KX71R_FIRMWARE_IMAGE_LEN} bytes)
    set(placeholder true)
    set(origin "a placeholder of erased flash (0xFF)")
  else()
    file(READ "${INPUT}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    set(placeholder false)
    set(origin "${INPUT}")
  endif()
  # Sixteen bytes a line.
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from ${origin} by FirmwareImage.cmake; do not edit.\n"
    "#include \"vedo/firmware_update.hpp\"\n\n"
    "namespace vedo {\n\n"
    "const bool FIRMWARE_IMAGE_IS_PLACEHOLDER = ${placeholder};\n\n"
    "const std::array<std::uint8_t, FIRMWARE_IMAGE_LEN> FIRMWARE_IMAGE = {{\n${bytes}}};\n\n"
    "}  // namespace vedo\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
endif()
