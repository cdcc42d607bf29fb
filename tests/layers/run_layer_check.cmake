# Runs the layer check: configures the tree once more in a scratch folder to
# get the link graph of its libraries, then checks includes and links.
# cmake -DSOURCE=<tree> -DWORK=<scratch folder> -DPYTHON=<python3> -P run_layer_check.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja -DQVNT_BUILD_TESTS=OFF -DQVNT_CHECK_HEADERS=OFF
          --graphviz=${WORK}/libraries.dot
  RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the scratch build failed")
endif()
execute_process(COMMAND ${PYTHON} ${SOURCE}/tests/layers/check_layers.py ${SOURCE} ${WORK}/libraries.dot
                RESULT_VARIABLE checked)
if(NOT checked EQUAL 0)
  message(FATAL_ERROR "the layers are broken (see above)")
endif()
