# libFuzzer targets of the SQL parser: make fuzz configures a build folder of its own with clang
# and CVW_FUZZ=ON. The library is built with coverage and the sanitizers; libpg_query itself is
# the prebuilt Debian library, so coverage guides through our side of it.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "CVW_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

set(CVW_FUZZ_SANITIZERS address,undefined)
target_compile_options(cvw_sqlparse PRIVATE
  -fsanitize=fuzzer-no-link,${CVW_FUZZ_SANITIZERS} -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_include_directories(cvw_sqlparse SYSTEM BEFORE PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/compat)
# Inputs of at most 4 KiB (make fuzz passes -max_len=4096) need far less than the usual stack.
target_compile_definitions(cvw_sqlparse PRIVATE CVW_SQLPARSE_STACK_MIB=16)
target_link_options(cvw_sqlparse INTERFACE -fsanitize=${CVW_FUZZ_SANITIZERS})

add_custom_target(sqlparse_fuzzers)
foreach(dialect mysql postgres)
  add_executable(sqlparse_fuzz_${dialect} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_${dialect}.cpp)
  target_compile_options(sqlparse_fuzz_${dialect} PRIVATE
    -fsanitize=fuzzer,${CVW_FUZZ_SANITIZERS} -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(sqlparse_fuzz_${dialect} PRIVATE -fsanitize=fuzzer,${CVW_FUZZ_SANITIZERS})
  target_link_libraries(sqlparse_fuzz_${dialect} PRIVATE cvw_sqlparse cvw_pg_query nlohmann_json::nlohmann_json)
  add_dependencies(sqlparse_fuzzers sqlparse_fuzz_${dialect})
endforeach()
