/*
 * Maps reply codes to their texts and judges whether a reply means failure. Both go by the number
 * alone, except that the operation bits of the mode decide how a time stamp counts.
 */
#include "quarlo_utils/secrets/store_cred_modes.h"

namespace quarlo {

namespace {
// Peers and users read these texts; their words (misspellings included) stay.
constexpr const char* kResultTexts[] = {
    "Operation failed",
    "Operation succeeded",
    "A credential is stored, but it is invalid",
    "Operation failed because the target daemon is not running as SYSTEM",
    "Operation aborted because communiction was not secure",
    "No credential is stored",
    "A credential is stored, but it has not yet been processed",
    "Operation failed because it is not allowed",
    "Operation aborted due to missing or bad arguments",
    "Arguments are missing, client and server my be mismatched",
    "The credmon did not process credentials within the timeout period",
    "Operation failed because of a configuration error",
    "Failure parsing credential as JSON",
    "Credential was found but it did not match requested scopes or audience",
};
// The bound follows the table, whose positions are the reply codes: a new text belongs at the end.
constexpr long long kResultTextCount = sizeof(kResultTexts) / sizeof(kResultTexts[0]);
// Replies above this are time stamps.
constexpr long long kLastReplyCode = 100;
}  // namespace

const char* store_cred_result_text(long long result) {
  if (result < 0 || result >= kResultTextCount) return nullptr;
  return kResultTexts[result];
}

bool store_cred_failed(long long result, int mode, const char** text) {
  if (result == STORE_CRED_SUCCESS || result == STORE_CRED_NOT_PROCESSED) return false;
  // With mode 0x25 the operation is 1, a delete, so 1700000000 falls through to failure.
  if (result > kLastReplyCode && (mode & STORE_CRED_OP_MASK) != STORE_CRED_OP_DELETE) {
    return false;
  }
  // Codes without a text, -1 or 50 for example, still count as failures.
  if (text && store_cred_result_text(result)) *text = store_cred_result_text(result);
  return true;
}

}  // namespace quarlo
