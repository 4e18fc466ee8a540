# Compiler settings shared by every target.

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)

# A fused multiply-add changes single-precision results that must be exact
# (the JPEG DCT); never let the compiler contract.
add_compile_options(-ffp-contract=off)

add_library(quiv_warnings INTERFACE)
target_compile_options(quiv_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter
                       -Wno-missing-field-initializers)

if(WIN32)
  # ANSI program: every Win32 call is the code-page (A) form.
  add_compile_definitions(WINVER=0x0601 _WIN32_WINNT=0x0601 _WIN32_IE=0x0700
                          NOMINMAX WIN32_LEAN_AND_MEAN STRICT)
  remove_definitions(-DUNICODE -D_UNICODE)
else()
  option(QUIV_SANITIZE "Build native code with AddressSanitizer and UBSan" OFF)
  if(QUIV_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  # ThreadSanitizer, for the threads of the update run (tests/update/run-tsan.sh
  # builds a tree of its own with it).
  option(QUIV_TSAN "Build native code with ThreadSanitizer" OFF)
  if(QUIV_TSAN)
    if(QUIV_SANITIZE)
      message(FATAL_ERROR "QUIV_TSAN and QUIV_SANITIZE cannot be combined")
    endif()
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  endif()
endif()
