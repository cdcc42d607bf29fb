# qvnt::krb5: MIT Kerberos with GSS-API, as pkg-config describes it.
#
# pkg-config names the include folder with "-isystem <folder>", which
# pkg_check_modules's imported target passes on as an include folder when
# it first looks the module up and as a compile option when it reads the
# cached result on a later configure: the compile command of every file
# that includes it then changes on the second configure, and all of them
# are compiled again. This target is made from the cached flags the same
# way on every configure.
pkg_check_modules(KRB5GSS REQUIRED krb5-gssapi krb5)

set(qvnt_krb5_includes ${KRB5GSS_INCLUDE_DIRS})
set(qvnt_krb5_options)
set(qvnt_krb5_next_is_folder FALSE)
foreach(flag IN LISTS KRB5GSS_CFLAGS_OTHER)
  if(qvnt_krb5_next_is_folder)
    list(APPEND qvnt_krb5_includes ${flag})
    set(qvnt_krb5_next_is_folder FALSE)
  elseif(flag STREQUAL "-isystem")
    set(qvnt_krb5_next_is_folder TRUE)
  elseif(flag MATCHES "^-isystem(.+)$")
    list(APPEND qvnt_krb5_includes ${CMAKE_MATCH_1})
  else()
    list(APPEND qvnt_krb5_options ${flag})
  endif()
endforeach()

add_library(qvnt_krb5 INTERFACE IMPORTED GLOBAL)
add_library(qvnt::krb5 ALIAS qvnt_krb5)
target_include_directories(qvnt_krb5 SYSTEM INTERFACE ${qvnt_krb5_includes})
target_compile_options(qvnt_krb5 INTERFACE ${qvnt_krb5_options})
target_link_libraries(qvnt_krb5 INTERFACE ${KRB5GSS_LINK_LIBRARIES} ${KRB5GSS_LDFLAGS_OTHER})
