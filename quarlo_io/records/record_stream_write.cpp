// The record writer: the count, the attribute lines (private ones as
// secrets or not at all), the server-time item and the type strings.
//
// The count is worked out from the very list of lines that is then sent, so
// it always equals the items on the wire.
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/strings/serial_text.h"

namespace quarlo {

namespace {

// One attribute item to send.
struct OutgoingItem {
  std::string line;
  bool secret;
};

class ItemList {
 public:
  ItemList(int options, const jovalin::NameSet* extra_secrets, bool secret_mode)
      : options_(options), extra_secrets_(extra_secrets), secret_mode_(secret_mode) {
    unparser_.SetOldSyntax(true, true);
  }
  ~ItemList() {
    for (OutgoingItem& item : items_) {
      if (item.secret) OPENSSL_cleanse(item.line.data(), item.line.size());
    }
  }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;

  bool is_private(const std::string& name) const {
    return is_private_attr_name(name) || (extra_secrets_ && extra_secrets_->count(name) != 0);
  }

  // Adds "name = expression" unless the name is private and private names
  // stay home.
  void add(const std::string& name, const jovalin::ExprTree* tree) {
    const bool private_name = is_private(name);
    if (private_name && (options_ & NO_PRIVATE)) return;
    std::string line = name;
    line += " = ";
    unparser_.Unparse(line, tree);
    items_.push_back({std::move(line), private_name && secret_mode_});
  }

  const std::vector<OutgoingItem>& items() const { return items_; }

 private:
  int options_;
  const jovalin::NameSet* extra_secrets_;
  bool secret_mode_;
  jovalin::JovalinUnParser unparser_;
  std::vector<OutgoingItem> items_;
};

// The chained parent's attributes, then the record's own: a name that both
// define goes twice, the record's own last, so a reader keeps it.
void add_all_attributes(ItemList& list, const jovalin::Jovalin& record) {
  if (const jovalin::Jovalin* parent = record.GetChainParentConst()) {
    for (const auto& [name, tree] : *parent) list.add(name, tree);
  }
  for (const auto& [name, tree] : record) list.add(name, tree);
}

// The whitelisted names the record defines and, unless the whitelist is to
// be taken as it stands, every attribute their expressions lead to. The
// whitelist's spelling wins because its names go in first.
jovalin::NameSet widened_whitelist(const jovalin::Jovalin& record,
                                   const jovalin::NameSet& whitelist) {
  jovalin::NameSet widened;
  for (const std::string& name : whitelist) {
    if (record.LookupExpr(name)) widened.insert(name);
  }
  for (const std::string& name : whitelist) {
    const jovalin::ExprTree* tree = record.LookupExpr(name);
    if (!tree || tree->NodeKind() == jovalin::ExprTree::LiteralNode) continue;
    jovalin::NameSet refs;
    // A walk that fails (a reference cycle) still names what it reached.
    record.CollectInternalRefs(tree, refs, false);
    widened.insert(refs.begin(), refs.end());
  }
  return widened;
}

void add_whitelisted_attributes(ItemList& list, const jovalin::Jovalin& record,
                                const jovalin::NameSet& names, bool server_time) {
  for (const std::string& name : names) {
    // The fresh server time replaces the record's own.
    if (server_time && jovalin::EqualNoCase(name, "ServerTime")) continue;
    const jovalin::ExprTree* tree = record.LookupExpr(name);
    if (!tree) continue;
    list.add(name, tree);
  }
}

int send_items(Stream& stream, const std::vector<OutgoingItem>& items, bool server_time,
               int options) {
  int count = static_cast<int>(items.size()) + (server_time ? 1 : 0);
  if (!stream.code(count)) return 0;
  for (const OutgoingItem& item : items) {
    if (item.secret) {
      if (!stream.emit("ZKM") || !stream.emit_secret(item.line.c_str())) return 0;
    } else if (!stream.emit(item.line.c_str())) {
      return 0;
    }
  }
  if (server_time) {
    const std::string line =
        "ServerTime = " + std::to_string(quarlo_platform::wall_clock_seconds());
    if (!stream.emit(line.c_str())) return 0;
  }
  if (!(options & NO_TYPES)) {
    if (!stream.emit("") || !stream.emit("")) return 0;
  }
  return 1;
}

int write_record(Stream& stream, const jovalin::Jovalin& record, int options,
                 const jovalin::NameSet* whitelist, const jovalin::NameSet* extra_secrets) {
  stream.encode();
  const bool secret_mode = !stream.secret_switch_is_noop();
  const bool server_time = publish_server_time != 0;
  ItemList list(options, extra_secrets, secret_mode);
  if (!whitelist) {
    add_all_attributes(list, record);
  } else if (options & NO_REFERENCE_EXPANSION) {
    add_whitelisted_attributes(list, record, *whitelist, server_time);
  } else {
    add_whitelisted_attributes(list, record, widened_whitelist(record, *whitelist), server_time);
  }
  return send_items(stream, list.items(), server_time, options);
}

}  // namespace

int emitJovalin(Stream& stream, const jovalin::Jovalin& record) {
  return write_record(stream, record, 0, nullptr, nullptr);
}

int emitJovalin(Stream& stream, const jovalin::Jovalin& record, int options,
                const jovalin::NameSet* whitelist, const jovalin::NameSet* extra_secrets) {
  auto* sock = (options & NON_BLOCKING) ? dynamic_cast<ReliSock*>(&stream) : nullptr;
  if (!sock) return write_record(stream, record, options, whitelist, extra_secrets);
  const NonBlockingScope scope(*sock, true);
  const int result = write_record(stream, record, options, whitelist, extra_secrets);
  if (result == 1 && sock->is_write_pending()) {
    sock->clear_write_pending();
    return 2;
  }
  return result;
}

NonBlockingScope::NonBlockingScope(ReliSock& sock, bool non_blocking)
    : sock_(sock), saved_(sock.is_non_blocking()) {
  sock_.set_non_blocking(non_blocking);
}

NonBlockingScope::~NonBlockingScope() { sock_.set_non_blocking(saved_); }

}  // namespace quarlo
