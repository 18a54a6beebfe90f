# What evaluating a record costs: generated doubling chains and whole
# records under one shared budget, their processor time held to the
# allowance and to a generous time per step.
quarlo_fuzz_target(record_evaluation_costs ${CMAKE_CURRENT_SOURCE_DIR}/record_evaluation_costs.cpp
                   DEPS quarlo_utils)
