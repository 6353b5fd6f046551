# Warnings and sanitizers shared by every target of the project.
add_library(kx71r_warnings INTERFACE)
target_compile_options(kx71r_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(KX71R_WERROR)
  target_compile_options(kx71r_warnings INTERFACE -Werror)
endif()

if(KX71R_SANITIZE)
  string(REPLACE "," ";" _san_list "${KX71R_SANITIZE}")
  list(JOIN _san_list "," _san)
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
endif()
