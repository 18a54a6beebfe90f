// The client's search for a usable token among its token files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_io/auth/tokens/token_directory.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_platform/files/directories.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// An empty file name means the token was handed over directly and did not come from a file.
void log_decode_failure(const std::string& file_name) {
  if (file_name.empty()) {
    dprintf(D_ALWAYS, "Failed to decode provided JWT; ignoring.\n");
  } else {
    dprintf(D_ALWAYS, "Failed to decode JWT in keyfile '%s'; ignoring.\n", file_name.c_str());
  }
}

}  // namespace

// Decides whether a token is worth presenting to this server, by key name, issuer and subject. The
// signature and the expiry are not checked here. The three outputs are written only when true is
// returned.
bool check_token(const std::string& token, const std::string& server_issuer,
                 const std::set<std::string>& server_key_names, const std::string& file_name,
                 std::string& username, std::string& token_text, std::string& signature) {
  JwtToken decoded;
  if (!JwtToken::decode(token, decoded)) {
    log_decode_failure(file_name);
    return false;
  }
  if (!decoded.has_header_claim("kid")) {
    dprintf(D_ALWAYS, "Decoded JWT has no key ID; skipping.\n");
    return false;
  }
  std::string kid;
  if (!decoded.header_string("kid", kid)) {
    log_decode_failure(file_name);
    return false;
  }
  // An empty set means the server's keys are unknown, so no token is refused for its key.
  if (!server_key_names.empty() && server_key_names.count(kid) == 0) {
    dprintf(D_SECURITY | D_VERBOSE,
            "Ignoring token as it was signed with key %s (not known to the server).\n",
            kid.c_str());
    return false;
  }
  dprintf(D_SECURITY | D_VERBOSE,
          "JWT object was signed with server key %s (out of %lu possible keys)\n", kid.c_str(),
          static_cast<unsigned long>(server_key_names.size()));
  // An empty server issuer likewise turns this filter off; otherwise the comparison is exact,
  // including case.
  if (!server_issuer.empty()) {
    std::string issuer;
    // A token without an issuer cannot be matched to a trust domain.
    if (!decoded.payload_string("iss", issuer)) {
      log_decode_failure(file_name);
      return false;
    }
    if (issuer != server_issuer) {
      dprintf(D_SECURITY | D_VERBOSE,
              "Ignoring token as it is from trust domain %s (server trust domain is %s).\n",
              issuer.c_str(), server_issuer.c_str());
      return false;
    }
  }
  if (!decoded.has_payload_claim("sub")) {
    dprintf(D_ALWAYS, "JWT is missing a subject claim.\n");
    return false;
  }
  std::string subject;
  if (!decoded.payload_string("sub", subject)) {
    log_decode_failure(file_name);
    return false;
  }
  // Assigned together after the last check, so a refused token cannot leave a mix of values
  // behind. token_text is "header.payload" as it stood in the token, while signature holds decoded
  // bytes and not base64url text.
  username = subject;
  token_text = decoded.signed_text();
  signature = decoded.signature();
  return true;
}

// The first acceptable line wins; later lines are not read. A line that is refused does not stop
// the search through the rest of the file.
bool read_token_file(const std::string& path, const std::string& server_issuer,
                     const std::set<std::string>& server_key_names, std::string& username,
                     std::string& token_text, std::string& signature) {
  dprintf(D_SECURITY, "IDTOKENS: Examining %s for valid tokens from issuer %s.\n", path.c_str(),
          server_issuer.c_str());
  FILE* file = safe_fopen_existing(path.c_str(), "r");
  if (!file) {
    // Saved before logging, which may change errno.
    const int error = errno;
    dprintf(D_ALWAYS, "Failed to open token file '%s': %d (%s)\n", path.c_str(), error,
            strerror(error));
    return false;
  }
  bool found = false;
  std::string line;
  while (!found && read_line_into(line, file)) {
    trim_whitespace(line);
    // The line is trimmed first, so an indented '#' also starts a comment and a line of blanks
    // counts as empty.
    if (line.empty() || line[0] == '#') continue;
    found =
        check_token(line, server_issuer, server_key_names, path, username, token_text, signature);
  }
  fclose(file);
  return found;
}

bool findTokens(const std::string& server_issuer, const std::set<std::string>& server_key_names,
                const std::string& owner, std::string& username, std::string& token_text,
                std::string& signature) {
  // Stays alive to the end of the function, so the directory is listed and the token files are
  // opened under the same identity.
  TokenOwnerScope as_owner(owner, "findTokens");
  if (!as_owner.ok()) return false;

  std::string directory;
  if (!token_directory_for(owner, directory)) {
    dprintf(D_FULLDEBUG, "findTokens(%s): Unable to find any tokens for owner.\n", owner.c_str());
    return false;
  }
  dprintf(D_FULLDEBUG, "Looking for tokens in directory %s for issuer %s\n", directory.c_str(),
          server_issuer.c_str());

  // Unset, the pattern excludes nothing, as the key listing does.
  Regex exclude;
  bool excluding = false;
  std::string why;
  // A pattern that does not compile ends the search; going on without it could use a file that the
  // administrator meant to exclude.
  if (!compile_token_exclude_pattern(exclude, &excluding, why)) {
    dprintf(D_FULLDEBUG, "%s", why.c_str());
    return false;
  }

  // Opened only to find out whether the directory can be read and to log the reason if not. The
  // listing itself is done by Directory below.
  quarlo_platform::DirectoryListing probe;
  if (!probe.open(directory.c_str())) {
    const int error = errno;
    dprintf(D_FULLDEBUG, "Cannot open %s: %s (errno=%d)\n", directory.c_str(), strerror(error),
            error);
    return false;
  }
  probe.close();

  const std::string auto_name = std::string(my_subsystem_name()) + "_auto_generated_token";
  std::string auto_path;
  std::vector<std::string> paths;
  Directory dir(directory.c_str());
  while (const char* name = dir.Next()) {
    if (dir.IsDirectory()) continue;
    if (excluding && exclude.matchText(MyString(name), nullptr)) {
      dprintf(D_SECURITY | D_VERBOSE,
              "Ignoring token file based on LOCAL_CONFIG_DIR_EXCLUDE_REGEXP: '%s'\n",
              dir.GetFullPath());
      continue;
    }
    paths.emplace_back(dir.GetFullPath());
    // The file stays in paths as well, so when the first try finds nothing in it, it is examined
    // again in its sorted place.
    if (stricmp_ascii(name, auto_name.c_str()) == 0) auto_path = dir.GetFullPath();
  }
  // Directory order is not defined, so sorting makes the choice repeatable. The comparison goes
  // byte by byte: "10-site" comes before "9-site", and capitals before small letters.
  std::sort(paths.begin(), paths.end());

  if (!auto_path.empty() && read_token_file(auto_path, server_issuer, server_key_names, username,
                                            token_text, signature)) {
    return true;
  }
  for (const std::string& path : paths) {
    if (read_token_file(path, server_issuer, server_key_names, username, token_text, signature)) {
      return true;
    }
  }
  return false;
}

}  // namespace quarlo
