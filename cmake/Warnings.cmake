# Warnings every target builds with. Format checking matters here: the log
# entry points are printf-style and a wrong argument type is a real fault.
#
# QVNT_WARNINGS_AS_ERRORS (on in CI: scripts/test) makes every warning in
# the project's code an error; both configurations build without one.
option(QVNT_WARNINGS_AS_ERRORS "Treat warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wformat=2 -Werror=format -Wno-format-nonliteral
                    -Werror=return-type -Wnon-virtual-dtor
                    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)

# GCC 12 at -O2 reports overlapping copies that cannot happen inside the
# std::string code it inlines (operator+ and assign on short strings): GCC
# bug 105329 and its kin. AddressSanitizer checks real overlaps at run
# time in the test build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()

if(QVNT_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
