# Build policy in one place: every own target links velmora_settings.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <expected>
#if !defined(__cpp_lib_expected)
#error no expected
#endif
int main() { std::expected<int, int> e = 1; return *e - 1; }" VELMORA_HAVE_EXPECTED)
if(NOT VELMORA_HAVE_EXPECTED)
  message(FATAL_ERROR "the compiler lacks std::expected: use GCC 12 or later with -std=c++2b")
endif()

add_library(velmora_settings INTERFACE)
target_compile_options(velmora_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wno-missing-field-initializers)
if(VELMORA_WERROR)
  target_compile_options(velmora_settings INTERFACE -Werror)
endif()
target_compile_definitions(velmora_settings INTERFACE VELMORA_VERSION="${PROJECT_VERSION}")
target_include_directories(velmora_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(WIN32)
  target_compile_definitions(velmora_settings INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
  # Header-only libraries come from a staging folder that holds only them, so the
  # cross compiler never sees the host's /usr/include.
  set(VELMORA_STAGING ${CMAKE_BINARY_DIR}/staging/include)
  file(MAKE_DIRECTORY ${VELMORA_STAGING})
  file(COPY /usr/include/rapidjson DESTINATION ${VELMORA_STAGING})
  target_include_directories(velmora_settings SYSTEM INTERFACE ${VELMORA_STAGING})
  target_link_options(velmora_settings INTERFACE -static -static-libgcc -static-libstdc++)
  # The product is one small exe that waits most of the time: its release is
  # built for size (-O3 made a third of it; -Oz saves another 1% over -Os).
  string(REPLACE "-O3" "-Oz" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
  # IPA-SRA gives callers in the same file a slimmer copy of a function while
  # every other caller, and so the exe, keeps the original: 27 KiB of copies.
  target_compile_options(velmora_settings INTERFACE "$<$<CONFIG:Release>:-fno-ipa-sra>")
  # Nothing of ours throws, catches or asks a type at run time (failures are
  # values, and Error::as needs no RTTI), so every target of this build, the test
  # framework too, goes without both: the exe loses its landing pads and type
  # names (a tenth of it). Without RTTI nothing instantiates the inline
  # std::type_info::operator== that C++23 brings, which the static libstdc++
  # also defines out of line: at -Os or -Oz, where GCC 12 would not inline it,
  # the two copies clashed in the link (GCC bug 110572). An exception the C++ library
  # throws still ends in std::terminate, as it did with no one to catch it.
  add_compile_options(-fno-exceptions -fno-rtti)
else()
  if(VELMORA_SANITIZE)
    target_compile_options(velmora_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(velmora_settings INTERFACE -fsanitize=address,undefined)
  endif()
endif()

# The sources of a folder for this platform: x_windows.cpp only on Windows,
# x_posix.cpp and x_linux.cpp only elsewhere, everything else on both.
function(velmora_platform_sources out dir pattern)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/${pattern})
  set(kept)
  foreach(f IN LISTS all)
    get_filename_component(n ${f} NAME_WE)
    if(WIN32 AND (n MATCHES "_posix$" OR n MATCHES "_linux$" OR n MATCHES "_posix_test$" OR n MATCHES "_linux_test$"))
      continue()
    endif()
    if(NOT WIN32 AND (n MATCHES "_windows$" OR n MATCHES "_windows_test$"))
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# velmora_package(name DEPS a b LIBS x y WINLIBS w POSIXLIBS p): a static library
# from src/<name>/*.cpp.
function(velmora_package name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;WINLIBS;POSIXLIBS" ${ARGN})
  velmora_platform_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR} "*.cpp")
  add_library(velmora_${name} STATIC ${srcs})
  target_link_libraries(velmora_${name} PUBLIC velmora_settings)
  foreach(d IN LISTS P_DEPS)
    target_link_libraries(velmora_${name} PUBLIC velmora_${d})
  endforeach()
  target_link_libraries(velmora_${name} PUBLIC ${P_LIBS})
  if(WIN32)
    target_link_libraries(velmora_${name} PUBLIC ${P_WINLIBS})
  else()
    target_link_libraries(velmora_${name} PUBLIC ${P_POSIXLIBS})
  endif()
endfunction()

# velmora_test(name DEPS pkgs...): one test executable from tests/<name>/*_test.cpp,
# registered with ctest (under Wine for the Windows build, through the emulator).
# Each links src/runtime's objects, so the tests run on the exe's own C++ runtime.
function(velmora_test name)
  cmake_parse_arguments(T "" "" "DEPS;LIBS" ${ARGN})
  velmora_platform_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR} "*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_test ${srcs})
  foreach(d IN LISTS T_DEPS)
    target_link_libraries(${name}_test PRIVATE velmora_${d})
  endforeach()
  target_link_libraries(${name}_test PRIVATE velmora_runtime ${T_LIBS} velmora_fakes GTest::gtest gtest_main)
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "VELMORA_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
