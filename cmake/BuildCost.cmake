# What one build costs. Every compiled file is paid for on every CI run, and CI may have two cores, so:
#
# - Debug information carries line tables and function names (-g1): enough for the sanitizers' reports and
#   for backtraces, without the full description of every local and type that nobody reads there.
# - Every module's sources and its tests are compiled in batches (QUORNELL_UNITY, on by default): one
#   translation unit per batch includes the batch's files, so nlohmann/json, GoogleTest and the kit's headers
#   are parsed, and their templates instantiated and compiled, once per batch instead of once per file. The
#   batch files include sources by their path from the repository root, so their text is the same in every
#   checkout and a compiler cache serves one checkout's objects to another.
# - ccache is used when it is installed (never required): with the checkout as base folder and without the
#   build folder in the hash, a second build of the same sources, in this or another checkout, is served
#   from the cache.
# - Programs and tests link with mold when it is there, else with gold: the default linker spends seconds
#   on each of the hundred sanitizer-built test programs, gold about seven on the largest, mold under one.
# - The quickest build type, Quick (-O0, no debug information), serves the demo.

set(QUORNELL_UNITY ON CACHE BOOL "Compile each module's sources and tests in batches")
set(QUORNELL_UNITY_BATCH 16 CACHE STRING "Files per batch of a module's sources or tests")

foreach(config DEBUG RELWITHDEBINFO)
  string(REPLACE "-g" "-g1" flags "${CMAKE_CXX_FLAGS_${config}}")
  string(REPLACE "-g11" "-g1" flags "${flags}")
  set(CMAKE_CXX_FLAGS_${config} "${flags}")
endforeach()
set(CMAKE_CXX_FLAGS_QUICK "-O0 -g0")
set(CMAKE_EXE_LINKER_FLAGS_QUICK "")

find_program(QUORNELL_MOLD mold)
find_program(QUORNELL_GOLD ld.gold)
if(QUORNELL_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(QUORNELL_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

find_program(QUORNELL_CCACHE ccache)
if(QUORNELL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER
    env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G
    CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime,time_macros ${QUORNELL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# quornell_batches(<target> <sources>...)
# Replaces the target's sources by batch files of QUORNELL_UNITY_BATCH sources each, in the given order.
# A batch file is rewritten only when its list changes, so a reconfigure rebuilds nothing.
function(quornell_batches target)
  set(files ${ARGN})
  list(LENGTH files count)
  if(NOT QUORNELL_UNITY OR count LESS 2)
    target_sources(${target} PRIVATE ${files})
    return()
  endif()
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/unbatched.txt unbatched REGEX "^[^#]")
  set(index 0)
  set(batch 0)
  set(content "")
  set(batched "")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
    if(rel IN_LIST unbatched)
      target_sources(${target} PRIVATE ${file})
      continue()
    endif()
    list(APPEND batched ${file})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR index "${index} + 1")
    if(index EQUAL QUORNELL_UNITY_BATCH)
      quornell_write_batch(${target} ${batch} "${content}")
      set(index 0)
      set(content "")
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  if(index GREATER 0)
    quornell_write_batch(${target} ${batch} "${content}")
  endif()
  # The batch files depend on their members; listing the members as headers keeps them visible to IDEs
  # without compiling them twice.
  if(batched)
    set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${batched})
  endif()
endfunction()

function(quornell_write_batch target batch content)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${batch}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated: one translation unit for these sources.\n${content}" @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
