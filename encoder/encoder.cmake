# The encoder proper: pool, conversion jobs, compression session, packaging.
add_library(halvex_encoder STATIC ${CMAKE_CURRENT_LIST_DIR}/encoder.h ${CMAKE_CURRENT_LIST_DIR}/encoder.cpp)
target_include_directories(halvex_encoder PUBLIC ${PROJECT_SOURCE_DIR})
# halvex_vt and halvex_dispatch are the frameworks on macOS.
target_link_libraries(halvex_encoder PUBLIC halvex_vt halvex_convert halvex_dispatch halvex_log halvex_policy)
