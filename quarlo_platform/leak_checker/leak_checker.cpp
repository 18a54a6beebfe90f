/*
 * Turns an object's lifetime into a LeakSanitizer disable/enable pair when AddressSanitizer is
 * compiled in, and into nothing otherwise.
 */
#include "quarlo_platform/leak_checker/leak_checker.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUARLO_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARLO_LEAK_CHECKER 1
#endif
#endif

#if defined(QUARLO_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>
#endif

namespace quarlo_platform {

#if defined(QUARLO_LEAK_CHECKER)
// The sanitizer counts disables per thread, so objects may nest but must die on their own thread.
KnownLibraryLeaks::KnownLibraryLeaks() { __lsan_disable(); }
KnownLibraryLeaks::~KnownLibraryLeaks() { __lsan_enable(); }
#else
KnownLibraryLeaks::KnownLibraryLeaks() = default;
KnownLibraryLeaks::~KnownLibraryLeaks() = default;
#endif

}  // namespace quarlo_platform
