// Administrator e-mail: a daemon opens a message, writes the body into it
// like into a file, and closes it, which sends it.
//
// Sending runs the mailer configured on the machine as a child and writes
// the message into its standard input: a sendmail-style program (SENDMAIL,
// run as "-t -i", reading the recipients from the headers written here), or
// else a mail program (MAIL) that is given subject, sender, relay server and
// recipients on its command line. Nothing is sent while SMTP_SERVER is unset.
// The mailer's exit code is not examined and nothing is retried.
//
// Settings: QUARLO_ADMIN (recipients when the caller gives none, separated
// by commas or blanks), SMTP_SERVER, MAIL_FROM (optional sender), SENDMAIL,
// MAIL, EMAIL_SIGNATURE (replaces the default footer), QUARLO_SUPPORT_EMAIL
// (named in the default footer, QUARLO_ADMIN when unset).
#pragma once

#include <cstdio>

namespace quarlo {

// A message to QUARLO_ADMIN; null when mail cannot be sent.
FILE* open_admin_email(const char* subject);

// A message to the recipients (QUARLO_ADMIN when null), its subject
// "[Quarlo] " and the caller's (may be null); the banner is written already.
// Null when the settings do not allow mail or the mailer cannot be started,
// with the reason logged.
FILE* email_open(const char* recipients, const char* subject);

// Writes the footer, closes the message and waits for the mailer to finish.
// A null stream does nothing.
void email_close(FILE* stream);

// Starts the mailer with the NULL-terminated argument vector as the
// daemon's own account; its standard input as a stream, or null after
// logging "Failed to access email program" with mail_name (the MAIL value).
FILE* launch_mailer(const char* mail_name, const char* const argv[]);

// The headers a sendmail-style mailer takes the message's addresses from:
// From (when sender is given), Subject and To (the recipients joined by
// ", "), then the empty line. Control bytes and bytes of 128 and above in
// the values are written as blanks, so a value can never start a header of
// its own.
void email_write_headers(FILE* stream, const char* sender, const char* subject,
                         const char* const recipients[], int count);

}  // namespace quarlo
