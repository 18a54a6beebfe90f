/*
 * Guards the count at release and destruction; after releaseRef the object may be gone.
 */
#include "quarlo_utils/stats/classy_counted_ptr.h"

#include "quarlo_utils/errors/except.h"

namespace quarlo {

ClassyCountedPtr::~ClassyCountedPtr() { ASSERT(m_ref_count == 0); }

void ClassyCountedPtr::releaseRef() {
  ASSERT(m_ref_count > 0);
  if (--m_ref_count == 0) delete this;
}

}  // namespace quarlo
