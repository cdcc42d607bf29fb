# Every header of the product compiles on its own: for each one a source
# file that includes only it is compiled (never linked) as part of the
# build, so a header that leans on what its includers happened to include
# first breaks the build where it is, not in some later user. ccache keeps
# the cost to the headers that changed.
#
# qvnt_check_headers(<folder> ...): the headers below the folders, except
# those of tests, fuzz targets and benchmarks.
function(qvnt_check_headers)
  set(headers)
  foreach(folder ${ARGN})
    file(GLOB_RECURSE found RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
    list(APPEND headers ${found})
  endforeach()
  list(FILTER headers EXCLUDE REGEX "(^|/)(tests|fuzz|bench)/")
  set(sources)
  foreach(header ${headers})
    string(MAKE_C_IDENTIFIER ${header} stem)
    set(source ${CMAKE_BINARY_DIR}/header_check/${stem}.cpp)
    set(text "#include \"${header}\"\n")
    if(EXISTS ${source})
      file(READ ${source} existing)
    endif()
    if(NOT existing STREQUAL text)
      file(WRITE ${source} ${text})
    endif()
    list(APPEND sources ${source})
  endforeach()
  add_library(qvnt_header_check OBJECT ${sources})
  # The include paths and definitions of the libraries the headers belong to.
  target_link_libraries(qvnt_header_check PRIVATE ICU::uc ICU::i18n SQLite::SQLite3 OpenSSL::Crypto Threads::Threads)
endfunction()
