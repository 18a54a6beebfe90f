quarlo_fuzz_target(shared_port_pipe ${CMAKE_CURRENT_SOURCE_DIR}/shared_port_pipe.cpp DEPS quarlo_io)
