/*
 * Looks up an exception code in a constant table and copies its name into the caller's buffer. The
 * scan stops at the first row with an equal code, so a second row for the same code would have no
 * effect. The lookup takes no heap memory and keeps no state between calls, so a fault report can
 * use it when the heap is damaged.
 */
#include "quarlo_daemon_core.V6/crash/exception_names.h"

#include <cstring>

namespace quarlo {
namespace {

struct ExceptionName {
  uint32_t code;
  const char* name;
};

constexpr ExceptionName kExceptionNames[] = {
    {EXCEPTION_GUARD_PAGE, "GUARD_PAGE"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "DATATYPE_MISALIGNMENT"},
    {EXCEPTION_BREAKPOINT, "BREAKPOINT"},
    {EXCEPTION_SINGLE_STEP, "SINGLE_STEP"},
    {EXCEPTION_ACCESS_VIOLATION, "ACCESS_VIOLATION"},
    {EXCEPTION_IN_PAGE_ERROR, "IN_PAGE_ERROR"},
    {EXCEPTION_INVALID_HANDLE, "INVALID_HANDLE"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "ILLEGAL_INSTRUCTION"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "NONCONTINUABLE_EXCEPTION"},
    {EXCEPTION_INVALID_DISPOSITION, "INVALID_DISPOSITION"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "ARRAY_BOUNDS_EXCEEDED"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, "FLT_DENORMAL_OPERAND"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "FLT_DIVIDE_BY_ZERO"},
    {EXCEPTION_FLT_INEXACT_RESULT, "FLT_INEXACT_RESULT"},
    {EXCEPTION_FLT_INVALID_OPERATION, "FLT_INVALID_OPERATION"},
    {EXCEPTION_FLT_OVERFLOW, "FLT_OVERFLOW"},
    {EXCEPTION_FLT_STACK_CHECK, "FLT_STACK_CHECK"},
    {EXCEPTION_FLT_UNDERFLOW, "FLT_UNDERFLOW"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "INT_DIVIDE_BY_ZERO"},
    {EXCEPTION_INT_OVERFLOW, "INT_OVERFLOW"},
    {EXCEPTION_PRIV_INSTRUCTION, "PRIV_INSTRUCTION"},
    {EXCEPTION_STACK_OVERFLOW, "STACK_OVERFLOW"},
};

}  // namespace

const char* exception_code_name(uint32_t code, char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  // Set before the search, so a code without a row leaves the empty text.
  buffer[0] = '\0';
  for (const ExceptionName& entry : kExceptionNames) {
    if (entry.code != code) continue;
    size_t length = strlen(entry.name);
    // Keeps one byte for the terminator: with size 5, "BREAKPOINT" is cut to "BREA".
    if (length >= size) length = size - 1;
    memcpy(buffer, entry.name, length);
    buffer[length] = '\0';
    break;
  }
  return buffer;
}

}  // namespace quarlo
