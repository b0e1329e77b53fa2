# Sanitizer builds: -DVIREO_SANITIZE=thread (or address, undefined; several joined by commas).
# Every target of the tree is instrumented, the libraries included, so that a race or a misuse
# of memory across a library boundary is seen as well.
set(VIREO_SANITIZE "" CACHE STRING "Sanitizers to build with: thread, address, undefined")

if(VIREO_SANITIZE)
  string(REPLACE "," ";" _vireo_sanitizers "${VIREO_SANITIZE}")
  foreach(_sanitizer IN LISTS _vireo_sanitizers)
    if(NOT _sanitizer MATCHES "^(thread|address|undefined)$")
      message(FATAL_ERROR "VIREO_SANITIZE: unknown sanitizer '${_sanitizer}'")
    endif()
  endforeach()
  if("thread" IN_LIST _vireo_sanitizers AND "address" IN_LIST _vireo_sanitizers)
    message(FATAL_ERROR "VIREO_SANITIZE: thread and address cannot be combined")
  endif()
  string(REPLACE ";" "," _vireo_flag "${_vireo_sanitizers}")
  add_compile_options(-fsanitize=${_vireo_flag} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_vireo_flag})
  if("thread" IN_LIST _vireo_sanitizers)
    # GCC warns that ThreadSanitizer does not model atomic_thread_fence, which Boost.Asio uses;
    # that warning is about the tool, not our code, so it must not fail the build.
    include(CheckCXXCompilerFlag)
    check_cxx_compiler_flag(-Wno-tsan VIREO_HAS_WNO_TSAN)
    if(VIREO_HAS_WNO_TSAN)
      add_compile_options(-Wno-tsan)
    endif()
  endif()
  if("undefined" IN_LIST _vireo_sanitizers)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  message(STATUS "Sanitizers: ${_vireo_flag}")
endif()
