/*
 * Reports an unexpected call on an empty ring_buffer through EXCEPT.
 */
#include "quarlo_utils/stats/ring_buffer.h"

#include "quarlo_utils/errors/except.h"

namespace quarlo {

void ring_buffer_fault() { EXCEPT("Unexpected call to empty ring_buffer"); }

}  // namespace quarlo
