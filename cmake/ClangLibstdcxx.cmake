# Clang over GCC 12's libstdc++ (the fuzz tree, the sanitizer tree): checks
# that std::expected works and adds what it needs to.
#
# libstdc++ 12 offers std::expected only when __cpp_concepts announces
# 202002L, because its special members are conditionally trivial (P0848).
# Clang implements P0848 from version 16 but announces 202002L only from 19;
# clang 14 and 15 lack it and pick the wrong destructor. So: clang 16 or
# later, announcing what it implements.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "Building with clang needs clang 16 or later (Debian 12: clang-16 and libclang-rt-16-dev): "
                      "clang ${CMAKE_CXX_COMPILER_VERSION} lacks the conditionally trivial special members "
                      "that std::expected in libstdc++ 12 is built on")
endif()
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("
#if __cpp_concepts < 202002L
#error old
#endif
int main() {}" ORVO_CONCEPTS_ANNOUNCED)
set(orvo_clang_defines "")
if(NOT ORVO_CONCEPTS_ANNOUNCED)
  set(orvo_clang_defines -D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
set(CMAKE_REQUIRED_FLAGS "-std=c++2b ${orvo_clang_defines}")
string(REPLACE ";" " " CMAKE_REQUIRED_FLAGS "${CMAKE_REQUIRED_FLAGS}")
check_cxx_source_compiles("
#include <expected>
#include <string>
#include <type_traits>
static_assert(std::is_trivially_destructible_v<std::expected<int, int>>);
static_assert(!std::is_trivially_destructible_v<std::expected<std::string, int>>);
int main() { std::expected<std::string, int> value(std::string(64, 'x')); return value->size() == 64 ? 0 : 1; }"
  ORVO_EXPECTED_WORKS)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT ORVO_EXPECTED_WORKS)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot use std::expected from ${CMAKE_CXX_COMPILER_ID} "
                      "${CMAKE_CXX_COMPILER_VERSION} with this standard library")
endif()
add_compile_options(${orvo_clang_defines})
