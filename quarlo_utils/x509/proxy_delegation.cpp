/*
 * Runs both ends of a proxy delegation as an exchange of two blocks: the request one way, the
 * signed certificates back. accept_proxy_delegation creates and sends the request, and
 * X509DelegationState carries the key to complete_proxy_delegation, either at once or when the
 * caller resumes. delegate_proxy_file is the other end. Buffers, BIOs and the state sit in owning
 * pointers, so the many early returns release them.
 */
#include "quarlo_utils/x509/proxy_delegation.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "quarlo_platform/files/files.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/x509/proxy_queries.h"
#include "quarlo_utils/x509/proxy_utilities.h"
#include "quarlo_utils/x509/x509_credential.h"
#include "quarlo_utils/x509/x509_error.h"

namespace quarlo {

// The certificates that come back fit only the key behind the request, so this same credential
// must live until Acquire.
struct X509DelegationState {
  std::string proxy_file;
  X509Credential credential;  // holds the freshly generated key
};

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPointer = std::unique_ptr<BIO, BioDeleter>;

struct FreeDeleter {
  void operator()(void* bytes) const { free(bytes); }
};
using BytePointer = std::unique_ptr<void, FreeDeleter>;

// Records the failure and tells the peer this side gave up.
int give_up(const char* text, X509SendBlock send, void* send_argument) {
  x509_set_error_text(text);
  send(send_argument, nullptr, 0);
  return -1;
}

// Receives one block; false for a failure or an empty block.
bool receive_block(X509ReceiveBlock receive, void* argument, BytePointer* bytes, size_t* size) {
  void* received = nullptr;
  *size = 0;
  int result = receive(argument, &received, size);
  // Ownership is taken before the result is looked at, so a buffer delivered along with a failure
  // is freed too.
  bytes->reset(received);
  return result == 0 && received && *size > 0;
}

// Creates the proxy file, which must not exist yet, holding the whole text.
// A file that could not be written whole is removed again.
int write_new_proxy_file(const std::string& path, const std::string& pem) {
  // _O_EXCL makes the open fail when the file exists. That return comes before any removal, so a
  // file that was already there is neither overwritten nor deleted.
  int fd = safe_open_wrapper(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, 0600);
  if (fd < 0) {
    x509_set_error_text("Failed to open proxy file");
    return -1;
  }
  bool written = write_fully(fd, pem.data(), pem.size()) == static_cast<ptrdiff_t>(pem.size());
  // A delayed write error may surface only at close, so its result counts as well. The close also
  // has to precede the removal, because Windows normally refuses to delete a file this process
  // still has open.
  bool closed = quarlo_platform::close_descriptor(fd) == 0;
  if (!written || !closed) {
    quarlo_platform::remove_file(path.c_str());
    x509_set_error_text("Failed to write proxy file");
    return -1;
  }
  return 0;
}

}  // namespace

int accept_proxy_delegation(const char* proxy_file, X509ReceiveBlock receive,
                            void* receive_argument, X509SendBlock send, void* send_argument,
                            X509DelegationState** state_out) {
  std::unique_ptr<X509DelegationState> state(
      new X509DelegationState{proxy_file ? proxy_file : "", {}});
  BioPointer request(BIO_new(BIO_s_mem()));
  if (!request) return give_up("BIO_new() failed", send, send_argument);
  if (!state->credential.Request(request.get())) {
    return give_up("X509Credential::Request() failed", send, send_argument);
  }
  void* bytes = nullptr;
  size_t size = 0;
  if (!bio_to_buffer(request.get(), &bytes, &size)) {
    return give_up("bio_to_buffer() failed", send, send_argument);
  }
  BytePointer owned(bytes);
  if (send(send_argument, bytes, size) != 0) {
    x509_set_error_text("Failed to send delegation request");
    return -1;
  }
  // From here the caller owns the state and must pass it to complete_proxy_delegation. The slot is
  // not written when an earlier step failed.
  if (state_out) {
    *state_out = state.release();
    return 2;
  }
  return complete_proxy_delegation(receive, receive_argument, state.release());
}

int complete_proxy_delegation(X509ReceiveBlock receive, void* receive_argument,
                              X509DelegationState* state_in) {
  std::unique_ptr<X509DelegationState> state(state_in);
  if (!state) return -1;
  BytePointer bytes;
  size_t size = 0;
  // A peer that gave up sends an empty block, which ends here. Nothing is sent back on failure, as
  // the peer expects no further block.
  if (!receive_block(receive, receive_argument, &bytes, &size)) {
    x509_set_error_text("Failed to receive delegated proxy");
    return -1;
  }
  BIO* raw = nullptr;
  if (!buffer_to_bio(bytes.get(), size, &raw)) {
    x509_set_error_text("buffer_to_bio() failed");
    return -1;
  }
  BioPointer certificates(raw);
  std::string pem, identity;
  if (!state->credential.Acquire(certificates.get(), pem, identity)) {
    x509_set_error_text("X509Credential::Acquire() failed");
    return -1;
  }
  int result = write_new_proxy_file(state->proxy_file, pem);
  // This also runs after a failed write. A compiler may drop an ordinary memset of memory that is
  // about to be freed, but not OPENSSL_cleanse.
  OPENSSL_cleanse(pem.data(), pem.size());  // it holds the private key
  return result;
}

int delegate_proxy_file(const char* proxy_file, time_t requested_end, time_t* end_out,
                        X509ReceiveBlock receive, void* receive_argument, X509SendBlock send,
                        void* send_argument) {
  const std::string path = proxy_file ? proxy_file : "";
  X509Credential own(path, path, std::string());

  BytePointer bytes;
  size_t size = 0;
  if (!receive_block(receive, receive_argument, &bytes, &size)) {
    return give_up("Failed to receive delegation request", send, send_argument);
  }
  BIO* raw = nullptr;
  if (!buffer_to_bio(bytes.get(), size, &raw)) {
    return give_up("buffer_to_bio() failed", send, send_argument);
  }
  BioPointer request(raw);

  X509DelegationOptions options;
  if (!config_bool("DELEGATE_FULL_JOB_GSI_CREDENTIALS", false)) options["policyLimited"] = "true";
  // This check waits until the peer's request has been received, which keeps the order of blocks:
  // the request first, then the answer or the empty block.
  if (!own.certificate()) return give_up("Failed to read proxy file", send, send_argument);

  if (requested_end != 0 || end_out) {
    time_t own_expiry = x509_proxy_expiration_time(own.certificate(), own.chain());
    // With an own expiry of 2000, a requested end of 1500 sets the option to "1500", while 2500 or
    // 0 sets none.
    if (requested_end != 0 && requested_end < own_expiry) {
      options["validityEnd"] = std::to_string(static_cast<long long>(requested_end));
    }
    if (end_out) *end_out = requested_end;
  }

  BioPointer signed_proxy(own.Delegate(request.get(), options));
  if (!signed_proxy) return give_up("X509Credential::Delegate() failed", send, send_argument);
  void* reply = nullptr;
  size_t reply_size = 0;
  if (!bio_to_buffer(signed_proxy.get(), &reply, &reply_size)) {
    return give_up("bio_to_buffer() failed", send, send_argument);
  }
  BytePointer owned_reply(reply);
  if (send(send_argument, reply, reply_size) != 0) {
    x509_set_error_text("Failed to send delegated proxy");
    return -1;
  }
  return 0;
}

}  // namespace quarlo
