// Splitting a contact string host[:port][/service][:subject] into its parts.
#pragma once

namespace quarlo {

// Each out slot gets a malloc'd part (a NULL slot discards it). A ':' in the
// host starts the port, a ':' in the port or service starts the subject, a
// '/' in the host or port starts the service; any other character, ':' and
// '/' inside the subject and '/' inside the service included, stays in the
// current part. NULL is read as the empty text.
void split_contact_string(const char* text, char** host, char** port, char** service,
                          char** subject);

}  // namespace quarlo
