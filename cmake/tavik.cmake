# One precompiled header for the engine's code (clang only; see the header for why), made
# once by the core library and reused by every other library, the command-line program, the
# test fixture builders and the fuzz targets: parsing it once per file saves a sixth to a third
# of what a file costs to compile under the sanitizers.
function(tavik_lib_pch target)
  if(TAVIK_LIB_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${target} REUSE_FROM tavik_core)
  endif()
endfunction()

# A library's files are compiled as one unit (TAVIK_UNITY_BATCH, by default the whole
# library): the headers they share (the formatting and JSON libraries, the standard library)
# are parsed, and their templates instantiated and optimised, once per batch instead of once
# per file. One unit per library costs less processor time than batches of eight (a sixth
# less in the optimised build), and on two cores the dependants that wait for it lose little.
# Names private to a file (anonymous namespaces, static functions) must therefore be unique
# within its library.
function(tavik_unity target)
  if(TAVIK_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVIK_UNITY_BATCH})
    # GCC takes every file of a batch for a header, and so warns about a class whose private
    # state uses its own file's anonymous types, which is sound in a file compiled alone.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# A file named *_avx2.cpp or *_avx512.cpp holds a processor tier's forms of a kernel family
# (see src/core/cpu.hpp) and is compiled with that tier's flags, whatever the compiler, so
# that every form builds in every build; a table of forms in the family's own file, compiled
# for any processor, chooses among them at run time. Such a file is compiled on its own: a
# batch or a precompiled header would carry its flags into other files, or theirs into it.
set(TAVIK_AVX2_FLAGS -mavx2 -mfma)
set(TAVIK_AVX512_FLAGS -mavx2 -mfma -mavx512f -mavx512bw -mavx512vbmi)
function(tavik_tier_flags target srcs)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    return()
  endif()
  foreach(src IN LISTS srcs)
    if(src MATCHES "_avx2\\.cpp$")
      set(flags ${TAVIK_AVX2_FLAGS})
    elseif(src MATCHES "_avx512\\.cpp$")
      set(flags ${TAVIK_AVX512_FLAGS})
    else()
      continue()
    endif()
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_OPTIONS "${flags}" SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  endforeach()
endfunction()

# One folder, one library. Sources are globbed so that adding a module needs no
# edit here; a folder with no source yet becomes an interface library.
function(tavik_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(tavik_${name} STATIC ${srcs})
    target_include_directories(tavik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tavik_${name} PUBLIC ${M_DEPS})
    tavik_unity(tavik_${name})
    tavik_tier_flags(tavik_${name} "${srcs}")
    if(name STREQUAL "core")
      if(TAVIK_LIB_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_precompile_headers(tavik_core PRIVATE ${PROJECT_SOURCE_DIR}/src/core/precompiled.hpp)
      endif()
    else()
      tavik_lib_pch(tavik_${name})
    endif()
  else()
    add_library(tavik_${name} INTERFACE)
    target_include_directories(tavik_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tavik_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# How a test file is compiled. The test files themselves get less optimisation than the code
# they test: none under the sanitizers (it halves what they cost to compile), a little in the
# optimised build (a quarter less; the few reference computations in tests stay fast). The
# libraries under test keep their build's optimisation.
#
# Every test binary reuses one precompiled header (the test framework, the JSON reader and
# the standard headers), made once by a target of its own: a binary per folder would
# otherwise parse and write it again, each time for as long as a test file takes to compile.
# A reusing target must be compiled with the maker's options; compile definitions of its own
# are fine, a compile option such as -pthread is not (the clang build refuses the header
# then), so a test binary that needs a library's headers takes its include folders and link
# line rather than its imported target.
function(tavik_test_options target)
  # Where the compiler ran, for a test that finds files beside its source by __FILE__.
  target_compile_definitions(${target} PRIVATE TAVIK_TEST_COMPILE_DIR="${PROJECT_BINARY_DIR}")
  if(TAVIK_FUZZ)
    target_compile_options(${target} PRIVATE -O0)
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  endif()
  if(NOT TAVIK_TEST_PCH)
    return()
  endif()
  # GCC 12 forgets that a precompiled standard header is a system header, so its known
  # false alarms inside std::string's inlined copies surface in test bodies.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
  endif()
  if(target STREQUAL "tavik_test_pch")
    target_precompile_headers(tavik_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_pch.hpp)
    return()
  endif()
  if(NOT TARGET tavik_test_pch)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tests/tavik_test_pch.cpp
         CONTENT "// Makes the precompiled header the test binaries share.\n")
    add_library(tavik_test_pch OBJECT ${PROJECT_BINARY_DIR}/tests/tavik_test_pch.cpp)
    target_link_libraries(tavik_test_pch PRIVATE tavik_test_support GTest::gtest_main GTest::gmock)
    tavik_test_options(tavik_test_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM tavik_test_pch)
endfunction()

# A test binary's files are batched as the libraries' are: a test file's own code is small
# beside the test framework's templates and the engine headers it instantiates, which a batch
# makes once for all its files (a batch of three measure test files costs two fifths of the
# three compiled alone). What a test file keeps to itself lives in `namespace TAVIK_UNITY_ID`,
# a namespace of its own in a batch and the anonymous one when files are compiled alone, so
# that the helpers of two files in one batch never meet.
function(tavik_test_unity target)
  if(TAVIK_UNITY_BUILD)
    tavik_unity(${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD_UNIQUE_ID TAVIK_UNITY_ID)
  else()
    target_compile_definitions(${target} PRIVATE TAVIK_UNITY_ID=)
  endif()
endfunction()

# One test binary per source folder: tests/<folder>/*_test.cpp. TAVIK_TEST_FOLDERS, when
# set, names the folders whose tests are built, TAVIK_TEST_FOLDERS_EXCEPT those that are not
# (scripts/test runs the tests of the code that reads outside bytes in the sanitizer build
# only, the rest in the optimised build).
function(tavik_tests folder)
  cmake_parse_arguments(T "" "TEST_FILTER" "DEPS" ${ARGN})
  if((TAVIK_TEST_FOLDERS AND NOT folder IN_LIST TAVIK_TEST_FOLDERS) OR folder IN_LIST TAVIK_TEST_FOLDERS_EXCEPT)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(tavik_${folder}_tests ${srcs})
  target_link_libraries(tavik_${folder}_tests PRIVATE tavik_test_support ${T_DEPS} GTest::gtest_main GTest::gmock)
  tavik_test_options(tavik_${folder}_tests)
  tavik_test_unity(tavik_${folder}_tests)
  # TEST_FILTER (a gtest filter) leaves the cases it excludes to a discovery of their own,
  # which can give them properties of their own.
  set(filter)
  if(T_TEST_FILTER)
    set(filter TEST_FILTER ${T_TEST_FILTER})
  endif()
  # Labelled by folder, so that a folder's tests can be run again on their own (scripts/test
  # runs the measure and reader tests once more at the plain processor tier).
  gtest_discover_tests(tavik_${folder}_tests DISCOVERY_TIMEOUT 60 ${filter}
    PROPERTIES ENVIRONMENT "TAVIK_SAMPLES_DEFAULT=${TAVIK_SAMPLES_DIR}" LABELS ${folder})
endfunction()
