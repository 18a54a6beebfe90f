// Random IV bases for AES-GCM connection states, drawn from one stream per
// process instead of the system generator once per connection.
//
// The stream is AES-256 in counter mode under a key and a starting counter
// taken from OpenSSL's generator on first use: its output is as
// unpredictable as that key, and no block repeats within a process's life.
// A child made by fork keys a stream of its own before its first draw, so
// parent and child never hand out the same bases. Safe between threads.
#pragma once

namespace quarlo {

// length bytes of the stream into out: 1, or 0 when the system generator
// could not key it. While a test has replaced the random source
// (set_crypt_random_source), the bytes come from that source.
int crypt_iv_base_bytes(unsigned char* out, int length);

}  // namespace quarlo
