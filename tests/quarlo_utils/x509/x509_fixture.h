// What the X.509 tests share: reading certificates back, the openssl
// command, in-memory delegation callbacks and a delegation run between two
// parties in one thread.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "quarlo_utils/x509/proxy_delegation.h"
#include "quarlo_utils/x509/x509_error.h"
#include "tests/support/child_process.h"

namespace x509_test {

// Every PEM certificate of a file or text, in order (freed by the holder).
struct Certificates {
  std::vector<X509*> all;
  explicit Certificates(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* next = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) all.push_back(next);
    BIO_free_all(bio);
  }
  ~Certificates() {
    for (X509* each : all) X509_free(each);
    sk_X509_free(chain_);
  }
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;
  X509* first() const { return all.empty() ? nullptr : all[0]; }
  // The certificates after the first, as a stack that borrows them.
  STACK_OF(X509) * chain() {
    if (!chain_) {
      chain_ = sk_X509_new_null();
      for (size_t i = 1; i < all.size(); ++i) sk_X509_push(chain_, all[i]);
    }
    return chain_;
  }

 private:
  STACK_OF(X509) * chain_ = nullptr;
};

inline std::string subject_of(X509* certificate) {
  char* name = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
  std::string text = name ? name : "";
  OPENSSL_free(name);
  return text;
}

inline time_t time_of(const ASN1_TIME* time) {
  struct tm parts {};
  ASN1_TIME_to_tm(time, &parts);
  return timegm(&parts);
}

// Runs openssl with the arguments; its exit status and output.
inline quarlo_test::RunResult openssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "openssl");
  return quarlo_test::run_program(arguments);
}

// One direction of an in-memory connection: blocks in order. Receiving from
// an empty queue fails at once, as nothing could ever arrive.
struct BlockQueue {
  std::deque<std::string> blocks;
  int empty_blocks_sent = 0;
};

inline int queue_send(void* argument, void* bytes, size_t size) {
  auto* queue = static_cast<BlockQueue*>(argument);
  if (size == 0) ++queue->empty_blocks_sent;
  queue->blocks.emplace_back(static_cast<const char*>(bytes), size);
  return 0;
}

inline int queue_receive(void* argument, void** bytes, size_t* size) {
  auto* queue = static_cast<BlockQueue*>(argument);
  *bytes = nullptr;
  *size = 0;
  if (queue->blocks.empty()) return -1;
  std::string block = std::move(queue->blocks.front());
  queue->blocks.pop_front();
  if (!block.empty()) {
    *bytes = malloc(block.size());
    memcpy(*bytes, block.data(), block.size());
    *size = block.size();
  }
  return 0;
}

struct DelegationRun {
  int accepted = 0, delegated = 0, completed = 0;
  time_t end_out = -7;
  BlockQueue to_signer, to_receiver;
};

// The receiving side asks for a proxy into `proxy_file`, the delegating side
// signs it from `signer_file`, the receiving side completes.
inline DelegationRun delegate_in_memory(const std::string& signer_file,
                                        const std::string& proxy_file, time_t requested_end = 0) {
  DelegationRun run;
  quarlo::X509DelegationState* state = nullptr;
  run.accepted = quarlo::accept_proxy_delegation(
      proxy_file.c_str(), queue_receive, &run.to_receiver, queue_send, &run.to_signer, &state);
  run.delegated =
      quarlo::delegate_proxy_file(signer_file.c_str(), requested_end, &run.end_out, queue_receive,
                                  &run.to_signer, queue_send, &run.to_receiver);
  run.completed =
      state ? quarlo::complete_proxy_delegation(queue_receive, &run.to_receiver, state) : -1;
  return run;
}

}  // namespace x509_test
