/*
 * Answers the SSPI-style operations of the function table with calls into a GSS-API library that
 * is reached through function pointers. The pointers are resolved together under a lock, and get()
 * hands out one shared table built on them, or null when one is missing. Credentials come first;
 * context steps then run while they answer SEC_I_CONTINUE_NEEDED, and a complete context can name
 * its peer and seal or open messages. Library statuses are turned into SEC_E_ numbers, and what
 * the library produces is copied into the caller's containers before its buffer is released.
 */
#include "quarlo_io/auth/sspi/sspi_provider.h"

#include <gssapi/gssapi.h>

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "quarlo_io/sockets/socket_library.h"
#include "quarlo_platform/leak_checker/leak_checker.h"

namespace quarlo {

// The library's entry points; every one must be present.
struct SecurityFunctionTable::Entries {
  // Each pointer type has to match the library's own declaration: look_up casts whatever address
  // it gets to the field's type, so a wrong parameter list would still compile and fail only when
  // called.
  OM_uint32 (*indicate_mechs)(OM_uint32*, gss_OID_set*);
  OM_uint32 (*release_oid_set)(OM_uint32*, gss_OID_set*);
  OM_uint32 (*acquire_cred)(OM_uint32*, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t,
                            gss_cred_id_t*, gss_OID_set*, OM_uint32*);
  OM_uint32 (*release_cred)(OM_uint32*, gss_cred_id_t*);
  OM_uint32 (*import_name)(OM_uint32*, gss_buffer_t, gss_OID, gss_name_t*);
  OM_uint32 (*release_name)(OM_uint32*, gss_name_t*);
  OM_uint32 (*init_sec_context)(OM_uint32*, gss_cred_id_t, gss_ctx_id_t*, gss_name_t, gss_OID,
                                OM_uint32, OM_uint32, gss_channel_bindings_t, gss_buffer_t,
                                gss_OID*, gss_buffer_t, OM_uint32*, OM_uint32*);
  OM_uint32 (*accept_sec_context)(OM_uint32*, gss_ctx_id_t*, gss_cred_id_t, gss_buffer_t,
                                  gss_channel_bindings_t, gss_name_t*, gss_OID*, gss_buffer_t,
                                  OM_uint32*, OM_uint32*, gss_cred_id_t*);
  OM_uint32 (*delete_sec_context)(OM_uint32*, gss_ctx_id_t*, gss_buffer_t);
  OM_uint32 (*inquire_context)(OM_uint32*, gss_ctx_id_t, gss_name_t*, gss_name_t*, OM_uint32*,
                               gss_OID*, OM_uint32*, int*, int*);
  OM_uint32 (*display_name)(OM_uint32*, gss_name_t, gss_buffer_t, gss_OID*);
  OM_uint32 (*wrap)(OM_uint32*, gss_ctx_id_t, int, gss_qop_t, gss_buffer_t, int*, gss_buffer_t);
  OM_uint32 (*unwrap)(OM_uint32*, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int*, gss_qop_t*);
  OM_uint32 (*release_buffer)(OM_uint32*, gss_buffer_t);
};

namespace {

using Entries = SecurityFunctionTable::Entries;

// The NTLMSSP mechanism, 1.3.6.1.4.1.311.2.2.10.
gss_OID_desc ntlm_mechanism = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
// Given to acquire_cred so that the credentials are for NTLM and not for the library's default
// mechanisms.
gss_OID_set_desc ntlm_only = {1, &ntlm_mechanism};
// Host-based service names, 1.2.840.113554.1.2.1.4.
gss_OID_desc hostbased_service = {10,
                                  const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
// NTLM does not check the name of the target, but the library needs one.
constexpr char kTargetName[] = "host@localhost";

// The ends of two connections may start at once on two threads; the first
// look-up is done once, under the lock.
std::mutex lookup_lock;
// The table keeps a pointer to the value inside this optional, so entries must stay filled for as
// long as table is in use.
std::optional<Entries> entries;
std::optional<SecurityFunctionTable> table;
// Kept apart from table because an empty table has two meanings: not looked up yet, or looked up
// and found missing. A failed look-up is thus remembered and get() does not repeat it.
bool looked_up = false;

// The pointer type is deduced from the field passed in, so one template serves every entry point;
// false means the name was not found.
template <typename Function>
bool look_up(void* (*entry)(const char*), const char* name, Function& function) {
  function = reinterpret_cast<Function>(entry(name));
  return function != nullptr;
}

std::optional<Entries> look_up_entries(void* (*entry)(const char*)) {
  Entries found{};
  // The chain stops at the first missing name, and the partly filled struct is then dropped rather
  // than returned.
  const bool all = look_up(entry, "gss_indicate_mechs", found.indicate_mechs) &&
                   look_up(entry, "gss_release_oid_set", found.release_oid_set) &&
                   look_up(entry, "gss_acquire_cred", found.acquire_cred) &&
                   look_up(entry, "gss_release_cred", found.release_cred) &&
                   look_up(entry, "gss_import_name", found.import_name) &&
                   look_up(entry, "gss_release_name", found.release_name) &&
                   look_up(entry, "gss_init_sec_context", found.init_sec_context) &&
                   look_up(entry, "gss_accept_sec_context", found.accept_sec_context) &&
                   look_up(entry, "gss_delete_sec_context", found.delete_sec_context) &&
                   look_up(entry, "gss_inquire_context", found.inquire_context) &&
                   look_up(entry, "gss_display_name", found.display_name) &&
                   look_up(entry, "gss_wrap", found.wrap) &&
                   look_up(entry, "gss_unwrap", found.unwrap) &&
                   look_up(entry, "gss_release_buffer", found.release_buffer);
  if (!all) return std::nullopt;
  return found;
}

void* provider_entry(const char* name) { return security_provider_entry(name); }

// The caller must hold lookup_lock, since this rewrites all three shared variables. A null entry
// selects the provider module's own look-up.
void look_up_table(void* (*entry)(const char*)) {
  looked_up = true;
  // Emptied before entries is replaced, so a failed look-up leaves no table pointing at an empty
  // optional.
  table.reset();
  entries = look_up_entries(entry ? entry : provider_entry);
  if (entries) table.emplace(&*entries);
}

// The NTLM mechanism loses a digest handle in each context it builds and a
// name in each accepting credential, whatever the caller releases: its
// credential and context calls run with those leaks marked as known.
using MechanismLeaksAreKnown = quarlo_platform::KnownLibraryLeaks;

// The provider's number for a failed library call.
int32_t error_status(OM_uint32 major, int32_t otherwise) {
  // The macro keeps only the routine-error field of the status, so supplementary bits do not
  // disturb the match: GSS_S_NO_CRED combined with GSS_S_CONTINUE_NEEDED still gives
  // SEC_E_NO_CREDENTIALS. A status with only a calling error matches no case and gives the
  // caller's fallback.
  switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_BAD_MECH: return SEC_E_SECPKG_NOT_FOUND;
    case GSS_S_DEFECTIVE_TOKEN: return SEC_E_INVALID_TOKEN;
    case GSS_S_BAD_SIG: return SEC_E_MESSAGE_ALTERED;
    case GSS_S_NO_CRED:
    case GSS_S_DEFECTIVE_CREDENTIAL:
    case GSS_S_CREDENTIALS_EXPIRED: return SEC_E_NO_CREDENTIALS;
    case GSS_S_NO_CONTEXT: return SEC_E_INVALID_HANDLE;
    default: return otherwise;
  }
}

// A context step's result; the output token is moved into `output`.
int32_t step_result(const Entries& gss, OM_uint32 major, gss_buffer_desc& produced,
                    SecurityToken& output) {
  OM_uint32 minor = 0;
  output.clear();
  // Worked out before release_buffer, which resets the length. A token of 65536 bytes still
  // passes; one of 65537 is not copied and ends in SEC_E_BUFFER_TOO_SMALL.
  const bool too_large = produced.length > SecurityFunctionTable::kMaxTokenSize;
  if (produced.length > 0 && !too_large) {
    const auto* bytes = static_cast<const unsigned char*>(produced.value);
    output.assign(bytes, bytes + produced.length);
  }
  // Runs before any return, so a token produced along with an error is released too.
  gss.release_buffer(&minor, &produced);
  // A library failure takes precedence over the size check. The output may hold a token even then,
  // because it was copied above.
  if (GSS_ERROR(major)) return error_status(major, SEC_E_LOGON_DENIED);
  if (too_large) return SEC_E_BUFFER_TOO_SMALL;
  // SEC_E_OK does not mean the output is empty: the step that completes a context can still
  // produce a last token for the peer.
  return (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
}

// Borrows the token's bytes without copying, so the token must outlive the library call. The cast
// is needed because the descriptor's pointer is not const.
gss_buffer_desc input_buffer(const SecurityToken& input) {
  return {input.size(), const_cast<unsigned char*>(input.data())};
}

}  // namespace

const SecurityFunctionTable* SecurityFunctionTable::get() {
  // The lock covers the look-up and the reading of table; the caller then uses the returned
  // pointer without it.
  std::lock_guard<std::mutex> hold(lookup_lock);
  if (!looked_up) look_up_table(nullptr);
  return table ? &*table : nullptr;
}

void SecurityFunctionTable::reload_for_tests(void* (*entry)(const char* name)) {
  std::lock_guard<std::mutex> hold(lookup_lock);
  // Rebuilds the table in place, so a pointer taken from get() earlier must not be used across
  // this call.
  look_up_table(entry);
}

bool SecurityFunctionTable::query_package(const char* package, SecurityPackageInfo& info) const {
  // The comparison is case-sensitive, and info is left untouched on each false return.
  if (std::strcmp(package, "NTLM") != 0) return false;
  OM_uint32 minor = 0;
  gss_OID_set mechanisms = GSS_C_NO_OID_SET;
  if (GSS_ERROR(entries_->indicate_mechs(&minor, &mechanisms))) return false;
  bool offered = false;
  for (size_t i = 0; mechanisms && i < mechanisms->count; ++i) {
    const gss_OID_desc& mechanism = mechanisms->elements[i];
    // The lengths are compared first, so memcmp cannot read past the end of a shorter identifier.
    offered = offered || (mechanism.length == ntlm_mechanism.length &&
                          std::memcmp(mechanism.elements, ntlm_mechanism.elements,
                                      ntlm_mechanism.length) == 0);
  }
  // The elements belong to the set, so it is released only after the loop has finished comparing
  // them.
  entries_->release_oid_set(&minor, &mechanisms);
  if (!offered) return false;
  info.name = package;
  info.max_token_size = kMaxTokenSize;
  return true;
}

// On success the caller owns the handle and gives it back through free_credentials; on failure
// credentials keeps its earlier value. No name is given, so the library picks the default
// identity.
int32_t SecurityFunctionTable::acquire_credentials(CredentialUse use, void*& credentials) const {
  OM_uint32 minor = 0;
  gss_cred_id_t acquired = GSS_C_NO_CREDENTIAL;
  const gss_cred_usage_t usage = use == CredentialUse::kInbound ? GSS_C_ACCEPT : GSS_C_INITIATE;
  MechanismLeaksAreKnown known;
  const OM_uint32 major = entries_->acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE,
                                                 &ntlm_only, usage, &acquired, nullptr, nullptr);
  if (GSS_ERROR(major)) return error_status(major, SEC_E_NO_CREDENTIALS);
  credentials = acquired;
  return SEC_E_OK;
}

// The library clears only the local copy of the handle, so the caller's is set to null here; a
// second call then does nothing.
void SecurityFunctionTable::free_credentials(void*& credentials) const {
  if (!credentials) return;
  OM_uint32 minor = 0;
  auto handle = static_cast<gss_cred_id_t>(credentials);
  entries_->release_cred(&minor, &handle);
  credentials = nullptr;
}

int32_t SecurityFunctionTable::initialize_context(void* credentials, void*& context,
                                                  uint32_t request_flags,
                                                  const SecurityToken& input,
                                                  SecurityToken& output) const {
  OM_uint32 minor = 0;
  // The terminating NUL travels inside the buffer: the NTLM mechanism reads
  // the name it is given with strndup, and its copy must end within bounds.
  gss_buffer_desc target_text = {sizeof kTargetName, const_cast<char*>(kTargetName)};
  gss_name_t target = GSS_C_NO_NAME;
  // This return comes before step_result, so context and output stay as the caller passed them.
  if (GSS_ERROR(entries_->import_name(&minor, &target_text, &hostbased_service, &target))) {
    return SEC_E_INTERNAL_ERROR;
  }
  OM_uint32 flags = 0;
  // Only these four request bits are carried over; others are dropped. encrypt_message refuses a
  // result that was not encrypted, so a context meant for sealing should ask for confidentiality.
  if (request_flags & ISC_REQ_DELEGATE) flags |= GSS_C_DELEG_FLAG;
  if (request_flags & ISC_REQ_REPLAY_DETECT) flags |= GSS_C_REPLAY_FLAG;
  if (request_flags & ISC_REQ_SEQUENCE_DETECT) flags |= GSS_C_SEQUENCE_FLAG;
  if (request_flags & ISC_REQ_CONFIDENTIALITY) flags |= GSS_C_CONF_FLAG;

  gss_buffer_desc in = input_buffer(input);
  gss_buffer_desc produced = GSS_C_EMPTY_BUFFER;
  auto handle = static_cast<gss_ctx_id_t>(context);
  OM_uint32 major = 0;
  {
    MechanismLeaksAreKnown known;
    // An empty input means the peer has sent nothing yet, as on the first step, and is passed as
    // "no buffer" rather than as a token of length 0.
    major = entries_->init_sec_context(
        &minor, static_cast<gss_cred_id_t>(credentials), &handle, target, &ntlm_mechanism, flags,
        GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, input.empty() ? GSS_C_NO_BUFFER : &in, nullptr,
        &produced, nullptr, nullptr);
  }
  // Stored before the status is looked at: the first step creates the context, and the caller
  // needs the handle for the next step and, after a failure, for delete_context.
  context = handle;
  entries_->release_name(&minor, &target);
  return step_result(*entries_, major, produced, output);
}

int32_t SecurityFunctionTable::accept_context(void* credentials, void*& context,
                                              const SecurityToken& input,
                                              SecurityToken& output) const {
  OM_uint32 minor = 0;
  gss_buffer_desc in = input_buffer(input);
  gss_buffer_desc produced = GSS_C_EMPTY_BUFFER;
  auto handle = static_cast<gss_ctx_id_t>(context);
  OM_uint32 major = 0;
  {
    MechanismLeaksAreKnown known;
    // The accepting end always passes its input as a token, since the client speaks first. The
    // client's name is not requested here; context_peer asks for it once the context is complete.
    major = entries_->accept_sec_context(&minor, &handle, static_cast<gss_cred_id_t>(credentials),
                                         &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr,
                                         &produced, nullptr, nullptr, nullptr);
  }
  context = handle;
  return step_result(*entries_, major, produced, output);
}

// Like free_credentials, clears the caller's handle so that a repeated call is harmless; no
// closing token is requested for the peer.
void SecurityFunctionTable::delete_context(void*& context) const {
  if (!context) return;
  OM_uint32 minor = 0;
  auto handle = static_cast<gss_ctx_id_t>(context);
  entries_->delete_sec_context(&minor, &handle, GSS_C_NO_BUFFER);
  context = nullptr;
}

int32_t SecurityFunctionTable::context_peer(void* context, std::string& user,
                                            std::string& domain) const {
  if (!context) return SEC_E_INVALID_HANDLE;
  OM_uint32 minor = 0;
  gss_name_t source = GSS_C_NO_NAME;
  int complete = 0;
  OM_uint32 major =
      entries_->inquire_context(&minor, static_cast<gss_ctx_id_t>(context), &source, nullptr,
                                nullptr, nullptr, nullptr, nullptr, &complete);
  // The inquiry can succeed on a half-built context, so complete is tested as well. A name
  // returned in such a case is still released.
  if (GSS_ERROR(major) || !complete || source == GSS_C_NO_NAME) {
    if (source != GSS_C_NO_NAME) entries_->release_name(&minor, &source);
    return GSS_ERROR(major) ? error_status(major, SEC_E_INTERNAL_ERROR) : SEC_E_INVALID_HANDLE;
  }
  gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
  major = entries_->display_name(&minor, source, &shown, nullptr);
  // Released before the status is tested, so both outcomes free it.
  entries_->release_name(&minor, &source);
  if (GSS_ERROR(major)) return error_status(major, SEC_E_INTERNAL_ERROR);
  // Built from the length and not as a C string, so that embedded NULs survive to be caught by the
  // check below.
  std::string name(static_cast<const char*>(shown.value), shown.length);
  entries_->release_buffer(&minor, &shown);
  // The mechanism counts the text's terminator in its length.
  if (!name.empty() && name.back() == '\0') name.pop_back();

  // Splits at the first backslash: "CORP\alice" gives domain CORP and user alice, while plain
  // "alice" gives an empty domain.
  const size_t backslash = name.find('\\');
  if (backslash == std::string::npos) {
    user = name;
    domain.clear();
  } else {
    domain = name.substr(0, backslash);
    user = name.substr(backslash + 1);
  }
  // Refuses a name such as "CORP\" with no user, and one with a NUL inside, which C string code
  // would read as a shorter name. Both outputs are already written by now, so they count only with
  // SEC_E_OK.
  if (user.empty() || user.find('\0') != std::string::npos ||
      domain.find('\0') != std::string::npos) {
    return SEC_E_INTERNAL_ERROR;
  }
  return SEC_E_OK;
}

int32_t SecurityFunctionTable::encrypt_message(void* context, const char* data, int length,
                                               std::vector<char>& sealed) const {
  sealed.clear();
  // Empty input is refused as well, with the same status as a missing context; sealed is already
  // empty by then.
  if (!context || !data || length <= 0) return SEC_E_INVALID_HANDLE;
  OM_uint32 minor = 0;
  gss_buffer_desc in = {static_cast<size_t>(length), const_cast<char*>(data)};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  int confidential = 0;
  // The argument 1 asks for encryption, and confidential reports whether it was really applied.
  const OM_uint32 major = entries_->wrap(&minor, static_cast<gss_ctx_id_t>(context), 1,
                                         GSS_C_QOP_DEFAULT, &in, &confidential, &out);
  if (GSS_ERROR(major)) return error_status(major, SEC_E_INTERNAL_ERROR);
  int32_t status = SEC_E_OK;
  // 24 bytes of data must give a 40-byte token; any other size would put the cut between signature
  // and data in the wrong place.
  if (!confidential || out.length != static_cast<size_t>(length) + kTrailerSize) {
    status = SEC_E_INTERNAL_ERROR;
  } else {
    // The library's token is the signature, then the sealed data.
    const char* token = static_cast<const char*>(out.value);
    // With that 40-byte token, bytes 16 to 39 go first and bytes 0 to 15 follow as the trailer.
    sealed.assign(token + kTrailerSize, token + out.length);
    sealed.insert(sealed.end(), token, token + kTrailerSize);
  }
  entries_->release_buffer(&minor, &out);
  return status;
}

int32_t SecurityFunctionTable::decrypt_message(void* context, const char* sealed, int length,
                                               std::vector<char>& data) const {
  data.clear();
  // The shortest accepted message is 17 bytes, one of data and the trailer, which matches
  // encrypt_message refusing empty data.
  if (!context || !sealed || length <= kTrailerSize) return SEC_E_INVALID_TOKEN;
  const size_t body = static_cast<size_t>(length) - kTrailerSize;
  std::vector<char> token;
  token.reserve(static_cast<size_t>(length));
  // Undoes the layout of encrypt_message: for 40 bytes body is 24, so bytes 24 to 39 go back to
  // the front and bytes 0 to 23 follow.
  token.assign(sealed + body, sealed + length);
  token.insert(token.end(), sealed, sealed + body);

  OM_uint32 minor = 0;
  gss_buffer_desc in = {token.size(), token.data()};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  int confidential = 0;
  const OM_uint32 major = entries_->unwrap(&minor, static_cast<gss_ctx_id_t>(context), &in, &out,
                                           &confidential, nullptr);
  if (GSS_ERROR(major)) return error_status(major, SEC_E_MESSAGE_ALTERED);
  int32_t status = SEC_E_OK;
  // A message that was signed but not encrypted is refused even though its signature verified.
  if (!confidential || out.length != body) {
    status = SEC_E_MESSAGE_ALTERED;
  } else {
    const char* plain = static_cast<const char*>(out.value);
    data.assign(plain, plain + out.length);
  }
  // The library's copy of the plaintext is wiped before it is freed, on the mismatch path too; the
  // copy in data is the caller's to clear.
  if (out.value) OPENSSL_cleanse(out.value, out.length);
  entries_->release_buffer(&minor, &out);
  return status;
}

}  // namespace quarlo
