# Tests of the relay machinery and the port forwards (label relay).
add_library(relay_test_support STATIC loopback_io.cpp loopback_server.cpp)
target_include_directories(relay_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(relay_test_support PUBLIC Threads::Threads)
vireo_warnings(relay_test_support)

vireo_test(relay_endpoint_queue_test LABEL relay
  SOURCES endpoint_queue_test.cpp
  LIBS corvane_proxy_core)

vireo_test(relay_socket_endpoint_test LABEL relay
  SOURCES socket_endpoint_test.cpp
  LIBS corvane_proxy_core relay_test_support)

vireo_test(relay_tcp_proxy_bind_test LABEL relay
  SOURCES tcp_proxy_bind_test.cpp
  LIBS corvane_proxy_core relay_test_support)

vireo_test(relay_tcp_port_foward_bind_test LABEL relay
  SOURCES tcp_port_foward_bind_test.cpp
  LIBS corvane_proxy_core relay_test_support)

vireo_test(relay_corvane_proxy_test LABEL relay
  SOURCES corvane_proxy_test.cpp
  LIBS CorvaneProxy corvane_proxy_core relay_test_support)
