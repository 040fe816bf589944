# Helpers shared by every folder.

set(KV_PLATFORM_INCLUDE ${PROJECT_SOURCE_DIR}/platform/include)

# kv_add_test(name SOURCES ... [LIBS ...] [LABELS unit|integration|e2e|peer])
# One GoogleTest program; its cases are registered with CTest one by one and carry the labels.
function(kv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}")
endfunction()

# kv_add_kernel_module(name SOURCES ... [LIBS ...])
# A driver image: a shared object with hidden visibility whose only export is DriverEntry. It imports the kernel
# substitute the way a .sys image imports ntoskrnl.
function(kv_add_kernel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti -fcheck-new)
  target_link_libraries(${name} PRIVATE ${M_LIBS})
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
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
