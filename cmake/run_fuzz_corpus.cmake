# Runs a fuzz target over its corpus (the corpus regression test) with
# QVNT_ROOT and TMPDIR naming empty folders of the test's own. The target
# fails the test when it fails, and when it leaves anything in either
# folder: the server code it reaches keeps its state in the target's
# temporary root, which is made under TMPDIR and removed at exit.
# cmake -DTARGET=<binary> -DCORPUS=<folder> -DWORK=<scratch folder> -P run_fuzz_corpus.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/root ${WORK}/tmp)
execute_process(COMMAND ${CMAKE_COMMAND} -E env QVNT_ROOT=${WORK}/root TMPDIR=${WORK}/tmp ${TARGET} ${CORPUS}
                RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed on its corpus (${ran})")
endif()
foreach(folder root tmp)
  file(GLOB_RECURSE left LIST_DIRECTORIES true ${WORK}/${folder}/*)
  if(left)
    message(FATAL_ERROR "${TARGET} left files in ${WORK}/${folder}: ${left}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
