# The benchmark's target, defined from bench/CMakeLists.txt or, in a build
# whose top-level list does not add the bench folder, from attach.cmake.
set(tx_bench_dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(tx_bench
  ${tx_bench_dir}/client.cc
  ${tx_bench_dir}/hub_process.cc
  ${tx_bench_dir}/tx_bench.cc
)
target_link_libraries(tx_bench PRIVATE tx_testing_onkyo tx_onkyo tx_base)
target_include_directories(tx_bench PRIVATE ${tx_bench_dir}/.. ${tx_bench_dir}/../src)
target_compile_features(tx_bench PRIVATE cxx_std_23)
target_compile_options(tx_bench PRIVATE -Wall -Wextra)
set_target_properties(tx_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(tx_bench tarnixhub)
