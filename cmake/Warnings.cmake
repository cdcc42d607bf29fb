# Warnings every target builds with. Format checking matters here: the log
# entry points are printf-style and a wrong argument type is a real fault.
add_compile_options(-Wall -Wextra -Wformat=2 -Werror=format -Wno-format-nonliteral
                    -Werror=return-type -Wnon-virtual-dtor
                    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
