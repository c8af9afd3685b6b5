# ZAVIK_FUZZ: libFuzzer targets under ASan + UBSan (fuzz/). Needs clang; every library is then built with
# coverage instrumentation, so use a build tree of its own (scripts/fuzz makes build-fuzz).
option(ZAVIK_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)
if(ZAVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZAVIK_FUZZ needs clang (CC=clang-16 CXX=clang++-16)")
  endif()
  # libstdc++ 12 offers std::expected only when __cpp_concepts says 202002L; clang 16 has what it needs
  # (conditionally trivial special members) but still announces 201907L. Another compiler's warnings do
  # not stop the fuzz build: findings are the fuzzer's. The embedded UI's table is a long constant expression.
  target_compile_options(zv_options INTERFACE -U__cpp_concepts -D__cpp_concepts=202002L -Wno-error -fconstexpr-steps=100000000
                                              -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
  target_link_options(zv_options INTERFACE -fsanitize=address,undefined)
endif()
