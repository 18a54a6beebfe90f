// The password a dynamic run account is given (dynuser::generate_password,
// declared in accounts/dynuser.h): drawn from the cryptographic generator,
// so it is defined with the secrets, above the accounts.
#include "quarlo_utils/accounts/dynuser.h"
#include "quarlo_utils/secrets/get_random_num_secure.h"

namespace quarlo {

void dynuser::generate_password(char* buffer) {
  static constexpr char kRanges[4][2] = {{'0', '9'}, {'A', 'Z'}, {'!', '/'}, {'a', 'z'}};
  for (int i = 0; i < 32; ++i) {
    char c = static_cast<char>(secure_random_int() % 95 + 32);
    if (i % 4 == 0) {
      const char first = kRanges[(i / 4) % 4][0];
      const char last = kRanges[(i / 4) % 4][1];
      if (c < first || c > last) c = static_cast<char>(first + c % (last - first));
    }
    buffer[i] = c;
  }
  buffer[32] = '\0';
}

}  // namespace quarlo
