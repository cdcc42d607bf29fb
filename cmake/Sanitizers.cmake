# Debug builds run under AddressSanitizer and UndefinedBehaviorSanitizer;
# QVNT_TSAN selects ThreadSanitizer (the two cannot be combined).
if(QVNT_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
