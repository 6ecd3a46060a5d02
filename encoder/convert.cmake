# Float RGBA to 10-bit 4:2:0 kernels. The scalar path is the reference; the
# vector files get their own ISA flags and are chosen at run time.
add_library(halvex_convert STATIC
  ${CMAKE_CURRENT_LIST_DIR}/p010.cpp
  ${CMAKE_CURRENT_LIST_DIR}/p010_neon.cpp)
target_include_directories(halvex_convert PUBLIC ${PROJECT_SOURCE_DIR})
# Every path must round exactly where the scalar code does.
target_compile_options(halvex_convert PRIVATE -ffp-contract=off -fno-fast-math)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND NOT CMAKE_OSX_ARCHITECTURES MATCHES "arm64")
  target_sources(halvex_convert PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/p010_sse.cpp
    ${CMAKE_CURRENT_LIST_DIR}/p010_avx2.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/p010_sse.cpp PROPERTIES COMPILE_OPTIONS "-msse4.1;-mfma")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/p010_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
  target_compile_definitions(halvex_convert PRIVATE HALVEX_P010_X86=1)
endif()
