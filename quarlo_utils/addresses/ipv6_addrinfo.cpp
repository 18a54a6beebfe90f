/*
 * Runs forward name lookups, times them, and hands the answer out through reference-counted
 * cursors. ipv6_getaddrinfo calls the resolver, files the time in the process-wide probes and, on
 * success, wraps the answer in a holder. Depending on the settings, the holder keeps the
 * resolver's own list or a copy regrouped by protocol, and a flag records which, because the two
 * are freed differently. The last cursor to let go frees the list, so entries obtained from next()
 * must not be used after that.
 */
#include "quarlo_utils/addresses/ipv6_addrinfo.h"

#include <cstdlib>
#include <cstring>

#include "quarlo_utils/addresses/address_settings.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// Process-wide; their rings are released at exit.
name_resolve_stats probes;

// AF_UNIX entries can reach a cursor only in the resolver's own list, because reordered_copy keeps
// IPv4 and IPv6 alone.
bool usable_family(int family) {
  return family == AF_UNIX || family == AF_INET || family == AF_INET6;
}

// The address text of an entry; "" for a family without one.
MyString entry_text(const addrinfo* entry) {
  if (entry->ai_addr == nullptr || (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)) {
    return MyString();
  }
  return quarlo_sockaddr(entry->ai_addr).ip_text(false);
}

void log_entries(const char* heading, const addrinfo* list) {
  // Leaves early so that no address is formatted when the category is off.
  if (!dprintf_category_enabled(D_HOSTNAME)) return;
  dprintf(D_HOSTNAME, "%s", heading);
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    dprintf(D_HOSTNAME, "\t%s\n", entry_text(entry).c_str());
  }
}

addrinfo* copy_addrinfo_node(const addrinfo* source) {
  // calloc leaves ai_next null, which ends the list until another node is linked on. The address
  // and name are separate heap copies, so the node outlives the resolver's list and must be freed
  // with free_copied_list.
  auto* rv = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
  ASSERT(rv);
  rv->ai_flags = source->ai_flags;
  rv->ai_family = source->ai_family;
  rv->ai_socktype = source->ai_socktype;
  rv->ai_protocol = source->ai_protocol;
  rv->ai_addrlen = source->ai_addrlen;
  if (source->ai_addr != nullptr && source->ai_addrlen > 0) {
    rv->ai_addr = static_cast<sockaddr*>(std::malloc(source->ai_addrlen));
    ASSERT(rv->ai_addr);
    std::memcpy(rv->ai_addr, source->ai_addr, source->ai_addrlen);
  }
  if (source->ai_canonname != nullptr) {
    rv->ai_canonname = strdup(source->ai_canonname);
    ASSERT(rv->ai_canonname);
  }
  return rv;
}

void free_copied_list(addrinfo* list) {
  while (list) {
    // The link is read before the node that holds it is freed.
    addrinfo* next = list->ai_next;
    std::free(list->ai_addr);
    std::free(list->ai_canonname);
    std::free(list);
    list = next;
  }
}

// The resolver's answer, IPv4 entries before IPv6 ones (or the reverse),
// each protocol in the resolver's order; other families dropped.
addrinfo* reordered_copy(const addrinfo* answer, bool ipv4_first) {
  addrinfo* v4_head = nullptr;
  // Each tail points at the link to fill next, at first the head itself, so appending needs no
  // special case for an empty list.
  addrinfo** v4_tail = &v4_head;
  addrinfo* v6_head = nullptr;
  addrinfo** v6_tail = &v6_head;
  for (const addrinfo* entry = answer; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      *v4_tail = copy_addrinfo_node(entry);
      v4_tail = &(*v4_tail)->ai_next;
    } else if (entry->ai_family == AF_INET6) {
      *v6_tail = copy_addrinfo_node(entry);
      v6_tail = &(*v6_tail)->ai_next;
    } else {
      dprintf(D_NETWORK, "Ignoring address with family %d, which is neither IPv4 nor IPv6.\n",
              entry->ai_family);
    }
  }
  addrinfo* head;
  // Joins the lists by filling the first one's open link. An answer of v6a, v4a, v6b becomes v4a,
  // v6a, v6b with IPv4 first. If there is no IPv4 entry, the tail is still &v4_head, so the head
  // becomes the IPv6 list.
  if (ipv4_first) {
    *v4_tail = v6_head;
    head = v4_head;
  } else {
    *v6_tail = v4_head;
    head = v6_head;
  }
  // The canonical name belongs on the first entry.
  if (head != nullptr && head->ai_canonname == nullptr) {
    for (addrinfo* entry = head->ai_next; entry; entry = entry->ai_next) {
      if (entry->ai_canonname != nullptr) {
        // The string is moved rather than shared, so that free_copied_list frees it once.
        head->ai_canonname = entry->ai_canonname;
        entry->ai_canonname = nullptr;
        break;
      }
    }
  }
  return head;
}

shared_addrinfo* wrap_answer(addrinfo* answer) {
  auto* holder = new shared_addrinfo;
  holder->count = 0;  // the cursor that takes it counts itself
  holder->list = answer;
  holder->copied = false;
  // With the setting off, the resolver's list is kept in its own order and copied stays false, so
  // release() gives it back to the resolver.
  if (!config_bool("IGNORE_DNS_PROTOCOL_PREFERENCE", true)) return holder;
  log_entries("DNS returned:\n", answer);
  holder->list = reordered_copy(answer, config_bool("PREFER_OUTBOUND_IPV4", true));
  holder->copied = true;
  // The copies hold nothing of the original, so it can go now. It has to be freed after the
  // copying and after the first log, which both read it.
  quarlo_platform::free_lookup_answer(answer);
  log_entries("We returned:\n", holder->list);
  return holder;
}

}  // namespace

addrinfo_cursor::addrinfo_cursor(shared_addrinfo* holder) : holder_(holder) {
  // A null holder is allowed and makes an empty cursor.
  if (holder_) ++holder_->count;
}

addrinfo_cursor::addrinfo_cursor(addrinfo_cursor&& other) noexcept
    : holder_(other.holder_), current_(other.current_) {
  // The share changes hands, so the count stays the same; emptying the source keeps its destructor
  // from giving the share up a second time.
  other.holder_ = nullptr;
  other.current_ = nullptr;
}

addrinfo_cursor& addrinfo_cursor::operator=(addrinfo_cursor&& other) noexcept {
  // Without this test, assigning a cursor to itself would release the holder and then go on using
  // it.
  if (this != &other) {
    release();
    holder_ = other.holder_;
    current_ = other.current_;
    other.holder_ = nullptr;
    other.current_ = nullptr;
  }
  return *this;
}

addrinfo_cursor::~addrinfo_cursor() { release(); }

void addrinfo_cursor::release() {
  // Only the last cursor frees the list, by the route that matches how it was built. The pointers
  // are cleared in every case, so a second release does nothing.
  if (holder_ != nullptr && --holder_->count <= 0) {
    if (holder_->copied) {
      free_copied_list(holder_->list);
    } else {
      quarlo_platform::free_lookup_answer(holder_->list);
    }
    delete holder_;
  }
  holder_ = nullptr;
  current_ = nullptr;
}

addrinfo* addrinfo_cursor::next() {
  if (holder_ == nullptr || holder_->list == nullptr) return nullptr;
  addrinfo* first = holder_->list;
  while (true) {
    // A null current_ means "before the first entry". At the end current_ stays on the last entry,
    // so further calls keep returning NULL until rewind().
    addrinfo* candidate = current_ == nullptr ? first : current_->ai_next;
    if (candidate == nullptr) return nullptr;
    current_ = candidate;
    if (usable_family(candidate->ai_family)) return candidate;
    // A skipped first entry hands its canonical name to the next entry that
    // will be returned, so the first entry a caller sees carries it.
    if (candidate == first && candidate->ai_canonname != nullptr) {
      for (addrinfo* later = candidate->ai_next; later; later = later->ai_next) {
        if (!usable_family(later->ai_family)) continue;
        // The name moves only if the later entry has none of its own. This changes the shared list
        // itself, so the other cursors see it too.
        if (later->ai_canonname == nullptr) {
          later->ai_canonname = candidate->ai_canonname;
          candidate->ai_canonname = nullptr;
        }
        break;
      }
    }
  }
}

addrinfo default_lookup_hints() {
  addrinfo hints;
  // getaddrinfo expects the hint fields that are not used to be zero or null.
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_CANONNAME;
  // IPv6 is tested first, so with both protocols disabled the lookup asks for IPv4.
  if (protocol_setting_is("ENABLE_IPV6", false)) {
    hints.ai_family = AF_INET;
  } else if (protocol_setting_is("ENABLE_IPV4", false)) {
    hints.ai_family = AF_INET6;
  } else {
    hints.ai_family = AF_UNSPEC;
  }
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  return hints;
}

int ipv6_getaddrinfo(const char* node, const char* service, addrinfo_cursor& out,
                     const addrinfo& hints) {
  addrinfo* answer = nullptr;
  double seconds = 0;
  const int code = quarlo_platform::timed_getaddrinfo(node, service, &hints, &answer, &seconds);
  stats_summary sample;
  sample.add(seconds);
  name_resolve_stats& stats = name_resolution_stats();
  stats.all.add(sample);
  // Strictly greater: exactly 2.0 seconds still counts as fast. The warning comes before the
  // result is examined, so slow failures are warned about too.
  const bool slow = seconds > slow_getaddrinfo_seconds;
  if (slow) {
    dprintf(D_ALWAYS,
            "WARNING: Saw slow DNS query, which may impact entire system: getaddrinfo(%s) took "
            "%f seconds.\n",
            node ? node : "(null)", seconds);
  }
  if (code != 0) {
    // A failure goes into all and fail, not into slow or fast, however long it took.
    stats.fail.add(sample);
    return code;
  }
  (slow ? stats.slow : stats.fast).add(sample);
  // The temporary cursor raises the count from 0 to 1 and the move passes that share on, releasing
  // whatever answer out held before.
  out = addrinfo_cursor(wrap_answer(answer));
  return 0;
}

name_resolve_stats& name_resolution_stats() { return probes; }

void reset_name_resolution_stats() { probes = name_resolve_stats(); }

}  // namespace quarlo
