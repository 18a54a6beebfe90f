// PyJWT as the independent implementation that tokens are checked against:
// it signs tokens for our decoder and verifies the ones we issue. Keys pass
// in hexadecimal, claims as JSON texts. Debian's python3-jwt, installed by the
// bootstrap, is the one asked.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.h"

namespace quarlo_test {

inline std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// A token PyJWT signs with the algorithm over the payload and extra header
// fields (JSON objects); "" with a test failure when python fails.
inline std::string pyjwt_sign(const std::string& algorithm, const std::string& key,
                              const std::string& payload_json,
                              const std::string& headers_json = "{}") {
  static const char* script =
      "import sys, json, jwt\n"
      "alg, key, payload, headers = sys.argv[1:5]\n"
      "t = jwt.encode(json.loads(payload), bytes.fromhex(key), algorithm=alg,\n"
      "               headers=json.loads(headers))\n"
      "sys.stdout.write(t if isinstance(t, str) else t.decode())\n";
  const RunResult run = run_program(
      {"/usr/bin/python3", "-c", script, algorithm, hex_of(key), payload_json, headers_json});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.exit_status == 0 ? run.out : "";
}

// What PyJWT makes of a token verified with the key: "header-json
// payload-json" on one line each, or "ERROR <reason>". With derive, PyJWT's
// side first derives the signing key from key itself: HKDF-SHA256 (salt
// "tolvexar", info "master jwt", 32 bytes) with python3-cryptography.
inline std::string pyjwt_verify(const std::string& token, const std::string& key,
                                bool derive = false) {
  static const char* script =
      "import sys, json, jwt\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "token, key, derive = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3] == '1'\n"
      "if derive:\n"
      "    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b'tolvexar',\n"
      "               info=b'master jwt').derive(key)\n"
      "try:\n"
      "    h = jwt.get_unverified_header(token)\n"
      "    p = jwt.decode(token, key, algorithms=['HS256', 'HS384', 'HS512'],\n"
      "                   options={'verify_exp': False, 'verify_iat': False})\n"
      "    print(json.dumps(h, sort_keys=True)); print(json.dumps(p, sort_keys=True))\n"
      "except Exception as e:\n"
      "    print('ERROR', type(e).__name__, e)\n";
  const RunResult run =
      run_program({"/usr/bin/python3", "-c", script, token, hex_of(key), derive ? "1" : "0"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.out;
}

inline std::string pyjwt_verify_derived(const std::string& token, const std::string& key) {
  return pyjwt_verify(token, key, true);
}

}  // namespace quarlo_test
