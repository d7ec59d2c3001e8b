# Adds the benchmark to a build of the repository whose top-level list does
# not add the bench folder itself: bench/run passes this file as
# CMAKE_PROJECT_INCLUDE, and the deferred call runs once the top-level list
# has defined every other target.
function(tx_attach_bench)
  if(NOT TARGET tx_bench)
    include(${CMAKE_SOURCE_DIR}/bench/targets.cmake)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tx_attach_bench)
