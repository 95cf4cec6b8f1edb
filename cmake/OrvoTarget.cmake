# Shared settings for every target built from the project's own sources.

set(ORVO_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Werror=unused-result)
if(ORVO_WERROR)
  list(APPEND ORVO_WARNINGS -Werror)
endif()
if(ORVO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12's flow analysis reports false "maybe uninitialized" warnings inside
  # std::variant and std::optional once sanitizer instrumentation is added.
  list(APPEND ORVO_WARNINGS -Wno-maybe-uninitialized)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Two of clang's reports that GCC, which builds the release tree with both
  # checks on, does not share: a TRY whose value is dropped counts as a
  # discarded [[nodiscard]] result (the statement expression ends in the
  # expected's value), and -Wshadow also reports a type alias that hides one
  # of an enclosing namespace, which unity batches make common.
  list(APPEND ORVO_WARNINGS -Wno-unused-result -Wno-shadow)
endif()

function(orvo_target_defaults target)
  target_compile_options(${target} PRIVATE ${ORVO_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# The libraries and programs compile their units in batches of this many (a
# unity build): a unit spends most of its time on the standard library and
# the project headers, which a batch parses once. 0 compiles each unit alone.
# So a unit's file-local names (anonymous namespaces, static functions,
# constants) must not clash with another unit's of the same target; a unit
# listed in cmake/unity-alone.txt compiles alone.
set(ORVO_UNITY_BATCH 8 CACHE STRING "Units per unity batch of a library or program (0: no unity build)")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/unity-alone.txt)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity-alone.txt ORVO_UNITY_ALONE REGEX "^[^#]")
function(orvo_unity_batches target)
  if(NOT ORVO_UNITY_BATCH GREATER 0)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORVO_UNITY_BATCH})
  get_target_property(sources ${target} SOURCES)
  foreach(alone IN LISTS ORVO_UNITY_ALONE)
    if("${PROJECT_SOURCE_DIR}/${alone}" IN_LIST sources)
      set_source_files_properties("${PROJECT_SOURCE_DIR}/${alone}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# A layer library: every .cpp below DIR except main.cpp files (with NO_RECURSE,
# only those directly in DIR). Files added to the folder are picked up at the
# next build without touching CMake.
function(orvo_add_layer target dir)
  cmake_parse_arguments(PARSE_ARGV 2 layer "NO_RECURSE" "" "")
  if(layer_NO_RECURSE)
    file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  endif()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  # A developer may leave out folders that are mid-change in a shared tree.
  foreach(excluded ${ORVO_LAYER_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/${excluded}/")
  endforeach()
  if(NOT sources)
    # A layer whose first module has not landed yet still links.
    set(placeholder "${CMAKE_CURRENT_BINARY_DIR}/${target}_placeholder.cpp")
    file(WRITE "${placeholder}" "namespace { [[maybe_unused]] int placeholder; }\n")
    set(sources "${placeholder}")
  endif()
  add_library(${target} STATIC ${sources})
  orvo_target_defaults(${target})
  orvo_unity_batches(${target})
endfunction()
