// Attribute names of the records the security layer exchanges: policy
// records, negotiated records and handshake requests.
#pragma once

namespace quarlo {

// The constants are arrays, and inline gives each a single definition shared by all the files that
// include this header. Their text is what the records carry, so a changed value no longer matches
// attributes written by a peer that keeps the old spelling.
inline constexpr const char ATTR_SEC_AUTH_METHODS[] = "AuthMethods";
inline constexpr const char ATTR_SEC_AUTH_METHODS_LIST[] = "AuthMethodsList";
inline constexpr const char ATTR_SEC_AUTH_REQUIRED[] = "AuthRequired";
inline constexpr const char ATTR_SEC_TRUST_DOMAIN[] = "TrustDomain";
inline constexpr const char ATTR_SEC_ISSUER_KEYS[] = "IssuerKeys";
// Also a member of the resume set that the SecMan constructor fills, although it is declared here
// among the policy names.
inline constexpr const char ATTR_SEC_CRYPTO_METHODS[] = "CryptoMethods";
inline constexpr const char ATTR_SEC_CRYPTO_METHODS_LIST[] = "CryptoMethodsList";
// The text differs from the constant's name, so a search through printed records has to look for
// "OutgoingNegotiation".
inline constexpr const char ATTR_SEC_NEGOTIATION[] = "OutgoingNegotiation";
inline constexpr const char ATTR_SEC_AUTHENTICATION[] = "Authentication";
inline constexpr const char ATTR_SEC_ENCRYPTION[] = "Encryption";
inline constexpr const char ATTR_SEC_INTEGRITY[] = "Integrity";
inline constexpr const char ATTR_SEC_ENACT[] = "Enact";
inline constexpr const char ATTR_SEC_SUBSYSTEM[] = "Subsystem";
inline constexpr const char ATTR_SEC_PARENT_UNIQUE_ID[] = "ParentUniqueID";
inline constexpr const char ATTR_SEC_SERVER_PID[] = "ServerPid";
inline constexpr const char ATTR_SEC_SESSION_DURATION[] = "SessionDuration";
inline constexpr const char ATTR_SEC_SESSION_LEASE[] = "SessionLease";
inline constexpr const char ATTR_SEC_SESSION_EXPIRES[] = "SessionExpires";
// SecMan::removeCommandMappings works from this attribute to find which command-map keys belong to
// a session.
inline constexpr const char ATTR_SEC_VALID_COMMANDS[] = "ValidCommands";
inline constexpr const char ATTR_SEC_REMOTE_VERSION[] = "RemoteVersion";
inline constexpr const char ATTR_SEC_SHORT_VERSION[] = "ShortVersion";
inline constexpr const char ATTR_SEC_USER[] = "User";
inline constexpr const char ATTR_SEC_TRIED_AUTHENTICATION[] = "TriedAuthentication";

// The request attributes that go on the wire when a cached session is
// resumed.
inline constexpr const char ATTR_SEC_USE_SESSION[] = "UseSession";
// The names from UseSession to Cookie, together with CryptoMethods, make up the eight entries of
// the resume set. A name added to this group does not appear in SecMan::resumeAttributes until the
// constructor's list names it too.
inline constexpr const char ATTR_SEC_SID[] = "Sid";
inline constexpr const char ATTR_SEC_COMMAND[] = "Command";
inline constexpr const char ATTR_SEC_AUTH_COMMAND[] = "AuthCommand";
inline constexpr const char ATTR_SEC_SERVER_COMMAND_SOCK[] = "ServerCommandSock";
inline constexpr const char ATTR_SEC_CONNECT_SINFUL[] = "ConnectSinful";
inline constexpr const char ATTR_SEC_COOKIE[] = "Cookie";

}  // namespace quarlo
