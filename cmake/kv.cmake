# Helpers shared by every folder.

set(KV_PLATFORM_INCLUDE ${PROJECT_SOURCE_DIR}/platform/include)

# kv_add_test(name SOURCES ... [LIBS ...] [LABELS unit|integration|e2e|e2e-tsan|peer] [FIXTURES fixture] [REAL_TIME])
# One GoogleTest program; its cases are registered with CTest one by one and carry the labels (and need the CTest
# fixture, whose setup test runs first). e2e-tsan: an end-to-end program that the TSan build runs too (one label,
# since gtest discovery keeps only one). End-to-end cases, and the REAL_TIME ones of other labels, run alone: their
# line does not wait for a PC that is late (the exchange keeps the line's real time; a test's own line thread moves
# on after half a second without an answer), so a PC that other tests starve of the processor loses frames as a
# real PC whose host stalled for that long would.
function(kv_add_test name)
  cmake_parse_arguments(T "REAL_TIME" "" "SOURCES;LIBS;LABELS;FIXTURES" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(properties LABELS "${T_LABELS}")
  if(T_LABELS MATCHES "^e2e" OR T_REAL_TIME)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(T_FIXTURES)
    list(APPEND properties FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  set_property(DIRECTORY PROPERTY kv_labels_${name} "${T_LABELS}")
endfunction()

# kv_add_tick_run(name)
# Registers the cases of a kv_add_test program once more, suffixed ".ticks", with timers and timed waits ending only
# on clock ticks as on Windows (a 1 ms timer may end at once or a tick later). Only the 64-bit build without a
# sanitizer runs them, to keep the other runs short.
function(kv_add_tick_run name)
  if(KV_SANITIZE OR KV_32BIT)
    return()
  endif()
  get_property(labels DIRECTORY PROPERTY kv_labels_${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_SUFFIX ".ticks"
                       PROPERTIES LABELS "${labels}" ENVIRONMENT "KV_CLOCK_TICKS=1")
endfunction()

# kv_kernel_compile_options(target)
# Compiles the target's own sources as kernel code: no exceptions and no RTTI (the kernel has neither), a new whose
# NULL is checked, and calls kept as calls, since the kernel names the module of a call from its return address.
# Code compiled with RTTI cannot run UBSan's vptr check on these classes, so their users go without it.
function(kv_kernel_compile_options target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fcheck-new -fno-optimize-sibling-calls)
  if(KV_SANITIZE STREQUAL "address")
    target_compile_options(${target} INTERFACE -fno-sanitize=vptr)
  endif()
endfunction()

# kv_add_kernel_library(name STATIC|OBJECT source...)
# A library of kernel objects that a driver image links: compiled as kernel code, its symbols hidden as in the image.
function(kv_add_kernel_library name type)
  add_library(${name} ${type} ${ARGN})
  kv_kernel_compile_options(${name})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# kv_add_kernel_module(name SOURCES ... [LIBS ...])
# A driver image: a shared object with hidden visibility whose only export is DriverEntry. It imports the kernel
# substitute the way a .sys image imports ntoskrnl.
function(kv_add_kernel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  kv_kernel_compile_options(${name})
  target_link_libraries(${name} PRIVATE ${M_LIBS})
  # Hidden visibility does not hide a replaced operator new; the export map does, so that the image's own new and
  # delete (and every other symbol) bind inside it.
  target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,-Bsymbolic-functions
                      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/driver.map)
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, in name order.
macro(kv_add_subdirs)
  file(GLOB kv_subdirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT kv_subdirs)
  foreach(kv_subdir ${kv_subdirs})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${kv_subdir}/CMakeLists.txt)
      add_subdirectory(${kv_subdir})
    endif()
  endforeach()
endmacro()

# kv_add_fuzzer(name SOURCES ... [COMPILE_LIBS ...] [LIBS ...] [INCLUDES ...] [SECONDS n])
# A libFuzzer target over a parser of outside input. Only the fuzz configuration (clang) builds it. The code under
# test is compiled into it again, not linked from its library, so that libFuzzer sees its coverage: list it in
# SOURCES, or name its libraries in COMPILE_LIBS. CTest runs it for a bounded time under the label fuzz.
add_custom_target(kv_fuzzers)
function(kv_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;COMPILE_LIBS;LIBS;INCLUDES" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR KV_32BIT)
    return()
  endif()
  foreach(library ${F_COMPILE_LIBS})
    get_target_property(library_sources ${library} SOURCES)
    get_target_property(library_dir ${library} SOURCE_DIR)
    foreach(source ${library_sources})
      if(NOT IS_ABSOLUTE ${source})
        set(source ${library_dir}/${source})
      endif()
      list(APPEND F_SOURCES ${source})
    endforeach()
  endforeach()
  if(NOT F_SECONDS)
    set(F_SECONDS 30)
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_dependencies(kv_fuzzers ${name})
  # -max_total_time is looked at only between inputs: an input that hangs (a deadlock the fuzzer reached) fails
  # after -timeout with libFuzzer's report, its stack and the input saved, and CTest's own bound, not far behind
  # the run's, catches a hang outside any input (the engine's unload at exit).
  math(EXPR ctest_timeout "${F_SECONDS} + 90")
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -timeout=25 -rss_limit_mb=1024
                                        -print_final_stats=1)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${ctest_timeout})
endfunction()

# kv_add_resources(target SCRIPT)
# Compiles a resource script with llvm-rc and carries the .res stream in the section ".rsrc" of the target's image,
# where FindResource and the version functions of the substitute read it (also without loading the image).
# llvm-rc takes any word that starts with "/" for an option, so the script follows "--": a source tree under
# "/check/..." would otherwise be read as the code page option.
find_program(KV_LLVM_RC NAMES llvm-rc-14 llvm-rc REQUIRED)
function(kv_add_resources target script)
  get_filename_component(script ${script} ABSOLUTE)
  set(res ${CMAKE_CURRENT_BINARY_DIR}/${target}.res)
  add_custom_command(OUTPUT ${res} COMMAND ${KV_LLVM_RC} /no-preprocess /C 65001 /fo ${res} -- ${script}
                     DEPENDS ${script} COMMENT "Compiling resources of ${target}")
  add_custom_target(${target}_resources DEPENDS ${res})
  add_dependencies(${target} ${target}_resources)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${res})
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_OBJCOPY} --add-section .rsrc=${res} --set-section-flags .rsrc=noload,readonly
                             $<TARGET_FILE:${target}>)
endfunction()
