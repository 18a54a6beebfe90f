/*
 * Saves, finds and removes login passwords in one sealed text that is read and written as a whole.
 * A load fetches the sealed value, opens it into data_ and copies it to text_; lookups search
 * text_, while changes edit a separate string that is then sealed and stored. The operations on
 * records load afresh and free the object's buffers before they return, so no clear text stays in
 * it between calls. The console menu at the end drives the same operations by hand.
 */
#include "quarlo_utils/accounts/lsa_mgr.h"

#include <cstdio>
#include <cstring>

#include "quarlo_platform/accounts/private_store.h"
#include "quarlo_platform/accounts/secrets.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

using namespace quarlo_platform;

// Load, store and lock all go by this name; under another one, the passwords saved so far would no
// longer be found.
constexpr const char* kKeyName = "X$Rvfvwi_zt018494";
constexpr const char* kDescription = "Quarlo";

// Folds ASCII capitals and the Latin-1 capitals 0xC0 to 0xDE by adding 32, so 0xC4 becomes 0xE4;
// 0xD7 is the multiplication sign and stays. One character always gives one character, so a
// position found in folded text also holds in the original, which lookups and cuts rely on.
char16_t fold_wide(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  return c;
}

std::u16string folded(const char16_t* text) {
  std::u16string out;
  for (size_t i = 0; text && text[i]; ++i) out += fold_wide(text[i]);
  return out;
}

// What begins a login's record: a line feed, the login, "|" (case folded).
std::u16string record_pattern(const char16_t* login) {
  // The line feed ties a match to the start of a record, so "bob" is not found inside "abob|"; the
  // "|" ends the login, which keeps "bob" apart from "bobby".
  std::u16string pattern(1, u'\n');
  pattern += folded(login);
  pattern += u'|';
  return pattern;
}

bool holds(const char16_t* text, char16_t c) {
  for (size_t i = 0; text[i]; ++i) {
    if (text[i] == c) return true;
  }
  return false;
}

}  // namespace

lsa_mgr::~lsa_mgr() { freeData(); }

// Overwrites the clear text before releasing it and leaves null pointers, so it can be called
// again at any point.
void lsa_mgr::freeData() {
  if (data_) wipe_text(data_);
  delete data_;
  data_ = nullptr;
  if (text_) wipe_wide(text_, wide_length(text_));
  delete[] text_;
  text_ = nullptr;
}

bool lsa_mgr::loadDataFromRegistry() {
  freeData();
  no_store_ = false;
  std::string sealed;
  const uint32_t found = lsa_retrieve_private_data(kKeyName, &sealed);
  if (found != kSecretsOk) {
    // Set only when the key is reported as not found: storePassword may then begin a new store,
    // while it gives up on any other failed load.
    no_store_ = found == kSecretsNotFound;
    return false;
  }
  data_ = new std::string;
  const uint32_t opened = unprotect_data(sealed, data_);
  if (opened == kSecretsNotProtected) {
    data_->swap(sealed);  // written without protection: the bytes are the text
  } else if (opened != kSecretsOk) {
    wipe_text(&sealed);
    freeData();
    return false;
  }
  wipe_text(&sealed);
  // UTF-16 takes two bytes a unit, so an odd count cannot be the store's text.
  if (data_->size() % 2 != 0) {
    freeData();
    return false;
  }
  extractDataString();
  wipe_text(data_);
  delete data_;
  data_ = nullptr;
  return true;
}

void lsa_mgr::extractDataString() {
  if (!data_) {
    dprintf(D_ALWAYS, "lsa_mgr::extractDataString() has been called with no data\n");
    return;
  }
  const size_t length = data_->size() / 2;
  delete[] text_;
  text_ = new char16_t[length + 1];
  memcpy(text_, data_->data(), length * 2);
  text_[length] = 0;
}

bool lsa_mgr::storeDataToRegistry(const char16_t* text, size_t bytes) {
  std::string clear(reinterpret_cast<const char*>(text), bytes);
  std::string sealed;
  const uint32_t result = protect_data(clear, kDescription, &sealed);
  wipe_text(&clear);
  if (result != kSecretsOk) {
    dprintf(D_ALWAYS, "Encryption error! errorcode=%lu \n", static_cast<unsigned long>(result));
    return false;
  }
  if (sealed.size() > kMaxStoredBytes) {
    dprintf(D_ALWAYS,
            "lsa_mgr::storeDataToRegistry(): %zu bytes are more than the store holds (%zu)\n",
            sealed.size(), kMaxStoredBytes);
    return false;
  }
  dprintf(D_FULLDEBUG, "Attempting to store %d bytes to reg key...\n",
          static_cast<int>(sealed.size()));
  return lsa_store_private_data(kKeyName, &sealed) == kSecretsOk;
}

size_t lsa_mgr::findRecord(const char16_t* login) const {
  if (!text_) return std::u16string::npos;
  return folded(text_).find(record_pattern(login));
}

// For "\na|1\nb|2\n" and at 0, the next line feed is at 4, so four characters from position 1 go
// and "\nb|2\n" is left. Without a closing line feed the cut runs to the end of the text.
void lsa_mgr::cutRecord(std::u16string* text, size_t at) {
  // Keep the record's leading line feed; drop the record and its own.
  const size_t end = text->find(u'\n', at + 1);
  text->erase(at + 1, end == std::u16string::npos ? std::u16string::npos : end - at);
}

bool lsa_mgr::storePassword(const char16_t* login, const char16_t* password) {
  if (!login || !*login) {
    printf("Must specify a Login!\n");
    return false;
  }
  if (!password || !*password) {
    printf("Must specify a Password!\n");
    return false;
  }
  // Such records could be forged or split by what they hold.
  if (holds(login, u'|') || holds(login, u'\n')) {
    printf("A Login may not hold \"|\" or a line feed!\n");
    return false;
  }
  if (holds(password, u'\n')) {
    printf("A Password may not hold a line feed!\n");
    return false;
  }
  // Held from the load to the write. Without it two processes could load the same text, and the
  // later write would drop the record the other had just added.
  LsaKeyLock lock(kKeyName);
  if (!lock.held()) {
    printf("lsa_mgr::storeDataToRegistry() failed!\n");
    return false;
  }
  const bool loaded = loadDataFromRegistry();
  if (!loaded && !no_store_) {
    // A store that exists but cannot be read is never overwritten.
    freeData();
    printf("lsa_mgr::storeDataToRegistry() failed!\n");
    return false;
  }
  std::u16string text = loaded ? std::u16string(text_) : u"\n";
  // Old records of the login go in the same write that adds the new one,
  // so a store that fails keeps the old password.
  const std::u16string pattern = record_pattern(login);
  // Positions come from a folded copy and are used on the unfolded text. The search starts over
  // after each cut because the cut moves what follows; it ends because each cut shortens the text.
  for (size_t at = folded(text.c_str()).find(pattern); at != std::u16string::npos;
       at = folded(text.c_str()).find(pattern)) {
    cutRecord(&text, at);
  }
  // A record ends with a line feed even where a damaged store lost it.
  if (text.empty() || text.back() != u'\n') text += u"\n";
  text += login;
  text += u"|";
  text += password;
  text += u"\n";
  freeData();
  const bool stored = storeDataToRegistry(text.data(), text.size() * sizeof(char16_t));
  if (!stored) printf("lsa_mgr::storeDataToRegistry() failed!\n");
  wipe_wide(&text);
  return stored;
}

char16_t* lsa_mgr::lookupPassword(const char16_t* login) {
  if (!login || !loadDataFromRegistry()) return nullptr;
  const size_t at = findRecord(login);
  char16_t* copy = nullptr;
  if (at != std::u16string::npos) {
    // Skips the line feed, the login and the "|": for "bob" in "\nbob|pw\n", at is 0, start is 5
    // and end stops at 7, so two characters are copied. The login's own length can be used because
    // folding does not change it.
    const size_t start = at + 1 + wide_length(login) + 1;
    size_t end = start;
    while (text_[end] && text_[end] != u'\n') ++end;
    copy = new char16_t[end - start + 1];
    memcpy(copy, text_ + start, (end - start) * sizeof(char16_t));
    copy[end - start] = 0;
  }
  freeData();
  return copy;
}

bool lsa_mgr::isStored(const char16_t* login) {
  char16_t* password = lookupPassword(login);
  if (!password) return false;
  wipe_wide(password, wide_length(password));
  delete[] password;
  return true;
}

bool lsa_mgr::removePassword(const char16_t* login) {
  LsaKeyLock lock(kKeyName);
  if (!login || !lock.held() || !loadDataFromRegistry()) return false;
  const size_t at = findRecord(login);
  if (at == std::u16string::npos) {
    freeData();
    return false;
  }
  std::u16string text(text_);
  // Cutting the only record leaves a single line feed, which is stored like any other text, so the
  // key goes on existing without records.
  cutRecord(&text, at);
  freeData();
  const bool stored = storeDataToRegistry(text.data(), text.size() * sizeof(char16_t));
  wipe_wide(&text);
  return stored;
}

bool lsa_mgr::clearAll() { return lsa_store_private_data(kKeyName, nullptr) == kSecretsOk; }

void lsa_mgr::printAll() {
  if (!loadDataFromRegistry()) {
    printf("No data to print!\n");
    return;
  }
  std::string text = text_ ? utf16_to_utf8(text_) : "Null";
  printf("%s\n", text.c_str());
  wipe_text(&text);
  freeData();
}

namespace {

// One line from standard input without its line end; false at the end.
bool read_console_line(char* buffer, int size) {
  if (!fgets(buffer, size, stdin)) return false;
  const size_t length = strcspn(buffer, "\r\n");
  // fgets reads at most size - 1 characters, so in a 256-byte buffer a length of 255 means no line
  // end was seen. What is left of the line would otherwise be taken as the answer to the next
  // prompt.
  if (buffer[length] == '\0' && length + 1 == static_cast<size_t>(size)) {
    // The line was longer than the buffer: drop the rest of it.
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
  }
  buffer[length] = '\0';
  return true;
}

// The volatile pointer keeps the compiler from dropping these writes to a buffer that is not read
// again.
void wipe_chars(char* buffer, size_t size) {
  volatile char* p = buffer;
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// Prompts for and reads one wide answer; empty on end of input or text
// that is not UTF-8.
std::u16string ask(const char* prompt) {
  printf("%s", prompt);
  fflush(stdout);
  char line[1024];
  std::u16string wide;
  if (read_console_line(line, sizeof line) && !utf8_to_utf16(line, &wide)) wide.clear();
  wipe_chars(line, sizeof line);
  return wide;
}

}  // namespace

int lsa_console_menu() {
  for (;;) {
    printf("\n\n1. %s\n2. %s\n3. %s\n4. %s\n5. %s\nExit\n\n> ", "Add new password",
           "Remove a password", "Query", "Print all passwords", "Clear all passwords");
    fflush(stdout);
    char choice[256];
    if (!read_console_line(choice, sizeof choice)) return 0;
    lsa_mgr store;
    // Only the first character counts, so "12" also adds a password. An empty line, or one that
    // starts with anything but 1 to 5, ends the menu.
    if (choice[0] == '1') {
      std::u16string login = ask("Enter Login: ");
      std::u16string password = ask("Enter Password: ");
      store.storePassword(login.c_str(), password.c_str());
      wipe_wide(&login);
      wipe_wide(&password);
    } else if (choice[0] == '2') {
      std::u16string login = ask("Enter Login: ");
      store.removePassword(login.c_str());
      wipe_wide(&login);
    } else if (choice[0] == '3') {
      std::u16string login = ask("Enter Login: ");
      char16_t* password = store.lookupPassword(login.c_str());
      std::string shown = password ? utf16_to_utf8(password) : "Not Found";
      printf("Password is %s\n", shown.c_str());
      wipe_text(&shown);
      if (password) wipe_wide(password, wide_length(password));
      delete[] password;
      wipe_wide(&login);
    } else if (choice[0] == '4') {
      store.printAll();
    } else if (choice[0] == '5') {
      store.clearAll();
    } else {
      return 0;
    }
    fflush(stdout);
  }
}

}  // namespace quarlo
