# Shared compile settings for every target of the module.
add_library(scm_options INTERFACE)
target_compile_features(scm_options INTERFACE cxx_std_20)
target_include_directories(scm_options INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<INSTALL_INTERFACE:include>)
# Asio picks aligned_alloc or operator new for its handler memory by whether a C++ library
# header came before it; translation units that disagree free each other's recycled handler
# memory the wrong way (AddressSanitizer: alloc-dealloc-mismatch). One choice for all.
target_compile_definitions(scm_options INTERFACE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Asio 1.22 recognises Clang's coroutines only through the Coroutines TS macros; Clang 14 in
# C++20 mode supports co_await with the standard <coroutine> header.
target_compile_definitions(scm_options INTERFACE
  $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1>)
target_compile_options(scm_options INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${SCM_WARNINGS_AS_ERRORS}>:-Werror>)
# In a unity build each source file is an included file, and GCC then warns about every
# coroutine frame that holds a type of the file's anonymous namespace.
if(SCM_UNITY_BUILD)
  target_compile_options(scm_options INTERFACE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<COMPILE_LANGUAGE:CXX>>:-Wno-subobject-linkage>)
endif()
if(SCM_SANITIZE STREQUAL "thread")
  # GCC warns that ThreadSanitizer does not model Asio's atomic_thread_fence.
  # Unoptimised, with line tables only: the instrumented builds of the coroutine-heavy code
  # compile twice as fast that way, and reports still name every file and line.
  target_compile_options(scm_options INTERFACE -fsanitize=thread -g1 -O0
    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(scm_options INTERFACE -fsanitize=thread)
elseif(SCM_SANITIZE STREQUAL "address-undefined")
  # Clang 14 cannot emit the function sanitizer's checks for coroutine frames.
  target_compile_options(scm_options INTERFACE -fsanitize=address,undefined
    $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>
    -fno-sanitize-recover=all -fno-omit-frame-pointer -g1 -O0)
  target_link_options(scm_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(SCM_SANITIZE STREQUAL "fuzzer")
  # Clang only: coverage for libFuzzer plus the sanitizers of the address-undefined build.
  # Optimised a little, since each target runs its input millions of times; the fuzz targets
  # themselves link with -fsanitize=fuzzer, which brings libFuzzer's main.
  target_compile_options(scm_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize=function -fno-sanitize-recover=all -fno-omit-frame-pointer -g1 -O1)
  target_link_options(scm_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
target_link_libraries(scm_options INTERFACE Threads::Threads)

set_property(GLOBAL APPEND PROPERTY SCM_EXPORTED_TARGETS scm_options)

# Precompiled headers: the standard library and Asio are parsed once per build and reused by
# every library and program (their compile settings are the same: scm_options). Only outside
# headers belong here; the module's own headers depend on the build flavour.
set(SCM_COMMON_HEADERS
  <algorithm> <atomic> <cassert> <chrono> <condition_variable> <cstdint> <exception>
  <functional> <future> <map> <memory> <mutex> <optional> <string> <string_view> <thread>
  <tuple> <type_traits> <utility> <variant> <vector>
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/defer.hpp> <asio/dispatch.hpp>
  <asio/experimental/deferred.hpp> <asio/experimental/parallel_group.hpp> <asio/post.hpp>
  <asio/steady_timer.hpp> <asio/strand.hpp> <asio/this_coro.hpp> <asio/thread_pool.hpp>
  <asio/use_awaitable.hpp>)
if(SCM_PRECOMPILED_HEADERS)
  set(pch_source ${CMAKE_CURRENT_BINARY_DIR}/scm_pch.cpp)
  file(WRITE ${pch_source} "")
  add_library(scm_pch STATIC ${pch_source})
  target_link_libraries(scm_pch PRIVATE scm_options)
  target_precompile_headers(scm_pch PRIVATE ${SCM_COMMON_HEADERS})
endif()

# scm_use_precompiled_headers(<target> [FROM <pch target>])
function(scm_use_precompiled_headers target)
  cmake_parse_arguments(ARG "" "FROM" "" ${ARGN})
  if(NOT ARG_FROM)
    set(ARG_FROM scm_pch)
  endif()
  if(SCM_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${ARG_FROM})
  endif()
endfunction()

# scm_subsystem(<name> DIR <folder> [DEPS ...] [DEFINES ...] [EXCLUDE files...] [EXTRA files...])
# One static library per subsystem folder; its sources are the folder's .cpp files.
function(scm_subsystem name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;DEFINES;EXCLUDE;EXTRA" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${ex}$")
  endforeach()
  list(APPEND sources ${ARG_EXTRA})
  if(NOT sources)
    # A folder whose operations are all inline still gets its library.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "")
    set(sources ${empty})
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC scm_options ${ARG_DEPS})
  scm_use_precompiled_headers(${name})
  if(ARG_DEFINES)
    target_compile_definitions(${name} PUBLIC ${ARG_DEFINES})
  endif()
  set_property(GLOBAL APPEND PROPERTY SCM_EXPORTED_TARGETS ${name})
endfunction()

# scm_module_subsystem(<name> DIR <folder> [DEPS ...] [FULL_ONLY files...])
# A module subsystem is built once per build flavour: scm_<name> for the full build and
# scm_<name>_basic for the basic build (SCM_BASIC_BUILD=1, without the FULL_ONLY files, which
# hold operations that the basic build replaces or lacks). DEPS name module subsystems by
# their short name, so each flavour links the same flavour of its dependencies.
function(scm_module_subsystem name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;PLATFORM_DEPS;FULL_ONLY;BASIC_EXTRA" ${ARGN})
  set(full_deps ${ARG_PLATFORM_DEPS})
  set(basic_deps ${ARG_PLATFORM_DEPS})
  foreach(dep IN LISTS ARG_DEPS)
    list(APPEND full_deps scm_${dep})
    list(APPEND basic_deps scm_${dep}_basic)
  endforeach()
  scm_subsystem(scm_${name} DIR ${ARG_DIR} DEPS ${full_deps})
  if(NOT SCM_BUILD_BASIC)
    return()
  endif()
  scm_subsystem(scm_${name}_basic DIR ${ARG_DIR} DEPS ${basic_deps}
    DEFINES SCM_BASIC_BUILD=1 EXCLUDE ${ARG_FULL_ONLY} EXTRA ${ARG_BASIC_EXTRA})
endfunction()
