/*
 * Stores, queries and deletes OAuth credentials, kept as one directory per user with a ".top" file
 * for what was stored and a ".use" file for each finished result. store_oauth_cred checks the
 * names, withdraws any sweep mark, merges service and handle into one file name and passes on to
 * one helper per operation. An add may rewrite the bytes as JSON with the requested scopes and
 * audience; a later query for one service reads that file back and compares these two values with
 * its own request. Buffers holding credential text are wiped before they are let go.
 */
#include "quarlo_utils/secrets/oauth_credentials.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jovalin/text_forms/json_parse.h"
#include "quarlo_platform/accounts/private_store.h"
#include "quarlo_platform/files/directories.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/secrets/cred_file_time.h"
#include "quarlo_utils/secrets/cred_name.h"
#include "quarlo_utils/secrets/credmon_interface.h"
#include "quarlo_utils/secrets/root_scope.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "quarlo_utils/secrets/store_cred_modes.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// Used by an add that names no service; a query or delete without one covers all of the user's
// services instead.
constexpr char kDefaultService[] = "scitokens";

// A non-empty string attribute of the request; empty when the request or
// the attribute is missing or not a string.
std::string request_string(const jovalin::Jovalin* request, const char* name) {
  std::string value;
  if (request && !request->ComputeAttrString(name, value)) value.clear();
  return value;
}

// A user name becomes a directory: besides the characters of a file name,
// "", "." and ".." would name the OAuth directory itself or its parent.
bool is_valid_user_directory_name(const char* user) {
  return is_valid_cred_name(user) && *user && strcmp(user, ".") != 0 && strcmp(user, "..") != 0;
}

// Every service of the user: one return attribute per ".top" and ".use"
// file, named as the file.
long long query_all_services(const char* oauth_directory, const char* user,
                             const std::string& user_directory, jovalin::Jovalin& return_record) {
  {
    // Looks the user up in the parent first, so a missing entry or a plain file of that name
    // counts as nothing stored and is never opened as a directory.
    Directory top(oauth_directory, PRIV_ROOT);
    if (!top.FindEntry(user) || !top.IsDirectory()) return STORE_CRED_NONE_STORED;
  }
  int tops = 0;
  int uses = 0;
  Directory dir(user_directory.c_str(), PRIV_ROOT);
  while (const char* name = dir.Next()) {
    const bool is_top = has_suffix(name, ".top");
    const bool is_use = has_suffix(name, ".use");
    if (!is_top && !is_use) continue;
    // A bool adds 0 or 1, so each file raises only its own counter.
    tops += is_top;
    uses += is_use;
    return_record.PutInt64(name, dir.GetModifyTime());
  }
  if (tops == 0) return STORE_CRED_NONE_STORED;
  // Compares counts, not names: two ".top" files and one ".use" file mean that the monitor still
  // has work to do.
  return uses < tops ? STORE_CRED_NOT_PROCESSED : STORE_CRED_SUCCESS;
}

long long query_service(const std::string& user_directory, const std::string& service,
                        const jovalin::Jovalin* request, jovalin::Jovalin& return_record,
                        std::string& completion_file) {
  const std::string base = user_directory + "/" + service;
  long long mtime = 0;
  if (!cred_file_mtime(base + ".top", &mtime)) return STORE_CRED_NONE_STORED;
  // For the service "box" with handle "h1" the attribute is "Topbox_h1Time". It is set before the
  // comparison below, so a caller sees the time even when the request does not match.
  return_record.PutInt64("Top" + service + "Time", mtime);
  const int matches = oauth_cred_matches_request((base + ".top").c_str(), request);
  // A mismatch or unreadable credential returns before completion_file is set, so there is nothing
  // to wait for.
  if (matches != STORE_CRED_SUCCESS) return matches;
  // Set before the file is tested: when it does not exist yet, this is the path the caller can
  // wait for.
  completion_file = base + ".use";
  if (!cred_file_mtime(completion_file, &mtime)) return STORE_CRED_NOT_PROCESSED;
  return_record.PutInt64(service, mtime);
  return STORE_CRED_SUCCESS;
}

long long delete_credentials(const char* oauth_directory, const char* user,
                             const std::string& user_directory, const std::string& service) {
  // With a service only its two files go, and the user's directory stays. Removal results are
  // ignored, so files that are missing do not make the delete fail.
  if (!service.empty()) {
    dprintf(D_ALWAYS, "Deleting OAuth files for service %s for user %s\n", service.c_str(), user);
    RootScope root(true);
    quarlo_platform::remove_file((user_directory + "/" + service + ".top").c_str());
    quarlo_platform::remove_file((user_directory + "/" + service + ".use").c_str());
    return STORE_CRED_SUCCESS;
  }
  Directory dir(oauth_directory, PRIV_ROOT);
  // No directory for the user means there is nothing to delete, which counts as success.
  if (!dir.FindEntry(user)) return STORE_CRED_SUCCESS;
  dprintf(D_ALWAYS, "Deleting OAuth dir for user %s\n", user);
  if (!dir.RemoveCurrent()) {
    dprintf(D_ALWAYS, "Could not remove %s\n", user_directory.c_str());
    return STORE_CRED_NOT_ALLOWED;
  }
  return STORE_CRED_SUCCESS;
}

// The credential as stored: the bytes as given, or, when the request asks
// for scopes or an audience, the bytes read as a JSON object with "scopes"
// and "audience" set. False when they are not a JSON object.
bool credential_content(const unsigned char* bytes, size_t size, const jovalin::Jovalin* request,
                        std::string* content) {
  // Room is set aside up front so that the secret sits in a single buffer, the one that is wiped
  // later, with no copies left by growth.
  content->reserve(size + 1);
  content->assign(reinterpret_cast<const char*>(bytes), size);
  const std::string scopes = request_string(request, "Scopes");
  const std::string audience = request_string(request, "Audience");
  // With neither value requested the bytes are stored untouched and need not be JSON at all.
  if (scopes.empty() && audience.empty()) return true;

  jovalin::Jovalin record;
  jovalin::JovalinJsonParser parser;
  // A NUL would end the text the parser sees before the bytes end.
  const bool parsed = !memchr(content->data(), '\0', content->size()) &&
                      parser.ParseRecordTextInto(content->c_str(), record, true);
  // Wiped before parsed is tested, so the raw text is cleared on failure as well; from here on the
  // record holds the data.
  quarlo_platform::wipe_text(content);
  if (!parsed) return false;
  // Replaces whatever the credential itself said. If only an audience was requested, a "scopes"
  // value already in the JSON is kept.
  if (!scopes.empty()) record.InsertString("scopes", scopes);
  if (!audience.empty()) record.InsertString("audience", audience);
  format_jovalin_as_json(*content, record, nullptr, false);
  *content += "\n";
  return true;
}

long long add_credential(const char* user, const unsigned char* bytes, int length,
                         const jovalin::Jovalin* request, const std::string& user_directory,
                         const std::string& service, std::string& completion_file) {
  int error = 0;
  {
    RootScope root(true);
    // errno is copied inside the scope, since the switch back from root may overwrite it.
    if (quarlo_platform::make_directory(user_directory.c_str(), 0700) != 0) error = errno;
  }
  // EEXIST is the normal case for a user who already has credentials. The four errors below point
  // to a faulty setup and stop the add; after any other error the write is still tried and decides
  // the outcome.
  if (error && error != EEXIST) {
    dprintf(D_ALWAYS, "Error %d, attempting to create OAuth cred subdir %s", error,
            user_directory.c_str());
    if (error == EPERM || error == ENOENT || error == EACCES || error == ENOTDIR) {
      return STORE_CRED_CONFIG_ERROR;
    }
  }
  const std::string path = user_directory + "/" + service + ".top";
  std::string content;
  const size_t size = bytes && length > 0 ? static_cast<size_t>(length) : 0;
  if (!credential_content(bytes, size, request, &content)) {
    dprintf(D_ALWAYS, "Error, could not parse cred for %s as JSON\n", user);
    return STORE_CRED_JSON_ERROR;
  }
  dprintf(D_ALWAYS, "Writing OAuth user cred data to %s\n", path.c_str());
  const bool written =
      replace_secure_file(path.c_str(), ".tmp", content.data(), content.size(), true);
  // Comes before the result is tested, so the credential text is cleared whether or not the write
  // succeeded.
  quarlo_platform::wipe_text(&content);
  if (!written) {
    completion_file.clear();
    return STORE_CRED_FAILURE;
  }
  // Names the file that the monitor is expected to write; it need not exist yet.
  completion_file = user_directory + "/" + service + ".use";
  return STORE_CRED_SUCCESS;
}

}  // namespace

long long store_oauth_cred(const char* user, const unsigned char* bytes, int length, int mode,
                           const jovalin::Jovalin* request, jovalin::Jovalin& return_record,
                           std::string& completion_file) {
  dprintf(D_ALWAYS, "OAUTH store cred user %s len %i mode %i\n", user ? user : "", length, mode);
  // Every path below is built from this name, so the check comes before any file is touched.
  if (!user || !is_valid_user_directory_name(user)) {
    dprintf(D_ALWAYS | D_BACKTRACE, "OAUTH store cred ERROR - Illegal char in username\n");
    return STORE_CRED_BAD_ARGUMENTS;
  }
  completion_file.clear();
  char* configured = config_string("SEC_CREDENTIAL_DIRECTORY_OAUTH");
  if (!configured) {
    dprintf(D_ALWAYS,
            "ERROR: got STORE_CRED_USER_OAUTH but SEC_CREDENTIAL_DIRECTORY_OAUTH not defined!\n");
    return STORE_CRED_CONFIG_ERROR;
  }
  // Copied so that the configured string can be freed here, ahead of the many returns below.
  const std::string oauth_directory = configured;
  free(configured);

  // Happens before the service and handle are checked, so even a request that is then refused
  // calls off a pending sweep.
  credmon_clear_mark(oauth_directory.c_str(), user);
  const std::string user_directory = oauth_directory + "/" + user;

  std::string service = request_string(request, "Service");
  // An empty service passes, since it has no bad character, and takes on a meaning of its own in
  // the switch below.
  if (!is_valid_cred_name(service.c_str())) {
    dprintf(D_ALWAYS, "OAUTH store cred ERROR - Illegal char in Service name.\n");
    return STORE_CRED_BAD_ARGUMENTS;
  }
  const std::string handle = request_string(request, "Handle");
  if (!is_valid_cred_name(handle.c_str())) {
    dprintf(D_ALWAYS, "OAUTH store cred ERROR - Illegal char in Handle name.\n");
    return STORE_CRED_BAD_ARGUMENTS;
  }
  // "box" with handle "h1" becomes "box_h1". A handle without a service is left for the add case,
  // which turns it into "scitokens_h1".
  if (!service.empty() && !handle.empty()) service += "_" + handle;

  switch (mode & STORE_CRED_OP_MASK) {
    case STORE_CRED_OP_QUERY:
      if (service.empty()) {
        return query_all_services(oauth_directory.c_str(), user, user_directory, return_record);
      }
      return query_service(user_directory, service, request, return_record, completion_file);
    case STORE_CRED_OP_DELETE:
      return delete_credentials(oauth_directory.c_str(), user, user_directory, service);
    case STORE_CRED_OP_ADD:
      if (service.empty()) {
        service = kDefaultService;
        if (!handle.empty()) service += "_" + handle;
      }
      return add_credential(user, bytes, length, request, user_directory, service, completion_file);
    default: return STORE_CRED_FAILURE;
  }
}

// Runs an ordinary OAuth add whose credential bytes are simply the user's name. The request
// carries no scopes or audience, so the name is written as it stands, without JSON parsing. The
// return record is dropped.
long long store_local_service_cred(const char* user, const char* service,
                                   std::string& completion_file) {
  jovalin::Jovalin request;
  if (service) request.InsertString("Service", service);
  jovalin::Jovalin return_record;
  // A null user gives length 0 here and is then refused by store_oauth_cred.
  const size_t length = user ? strlen(user) : 0;
  return store_oauth_cred(user, reinterpret_cast<const unsigned char*>(user),
                          static_cast<int>(length), STORE_CRED_USER_OAUTH | STORE_CRED_OP_ADD,
                          &request, return_record, completion_file);
}

int oauth_cred_matches_request(const char* path, const jovalin::Jovalin* request) {
  void* bytes = nullptr;
  size_t size = 0;
  // A file that cannot be read gives the same code as one that is not JSON, so the caller cannot
  // tell the two apart.
  if (!read_secure_file(path, &bytes, &size, true)) return STORE_CRED_JSON_ERROR;
  std::string text;
  text.reserve(size + 1);
  text.assign(static_cast<const char*>(bytes), size);
  // The buffer from read_secure_file belongs to this function; it is cleared before the free so
  // that the secret does not linger in released memory.
  OPENSSL_cleanse(bytes, size);
  free(bytes);

  jovalin::Jovalin stored;
  jovalin::JovalinJsonParser parser;
  // The parser takes a C string, so a NUL in the middle would let it accept a file after seeing
  // only its first part.
  const bool parsed = !memchr(text.data(), '\0', text.size()) &&
                      parser.ParseRecordTextInto(text.c_str(), stored, true);
  quarlo_platform::wipe_text(&text);
  if (!parsed) {
    dprintf(D_ALWAYS, "Error, could not parse cred from %s as JSON\n", path);
    return STORE_CRED_JSON_ERROR;
  }
  std::string stored_scopes, stored_audience;
  // A missing attribute counts as empty, so a credential stored without scopes matches a request
  // that names none.
  if (!stored.ComputeAttrString("scopes", stored_scopes)) stored_scopes.clear();
  if (!stored.ComputeAttrString("audience", stored_audience)) stored_audience.clear();
  // Both are compared as plain text, so order matters: stored scopes "read write" do not match a
  // request for "write read".
  const bool same = stored_scopes == request_string(request, "Scopes") &&
                    stored_audience == request_string(request, "Audience");
  return same ? STORE_CRED_SUCCESS : STORE_CRED_SCOPE_MISMATCH;
}

}  // namespace quarlo
