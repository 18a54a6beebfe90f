#include "quarlo_utils/records/text/compat_jovalin_print.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/json_unparse.h"
#include "jovalin/text_forms/xml_unparse.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {
namespace {

// The names whose values are secrets. A record writer asks about every
// attribute it writes, so the test is a length check before any comparison.
constexpr std::string_view kPrivateAttrNames[] = {"Capability",  "ChildClaimIds", "ClaimId",
                                                  "ClaimIdList", "ClaimIds",      "PairedClaimId",
                                                  "TransferKey"};

// True when the attribute list admits the name (a null list admits all).
bool whitelisted(const StringList* whitelist, const std::string& name) {
  if (!whitelist) return true;
  // lookupString walks without the list's shared cursor, so a constant list
  // serves.
  return whitelist->lookupString(name.c_str(), true) != nullptr;
}

// A writer of the classic form, old syntax, records bracketed.
struct ClassicWriter {
  jovalin::JovalinUnParser unparser;
  ClassicWriter() { unparser.SetOldSyntax(true, true); }
  const std::string& text_of(const jovalin::ExprTree* tree) {
    buffer.clear();
    unparser.Unparse(buffer, tree);
    return buffer;
  }
  std::string buffer;
};

// The record the JSON and XML forms write: the record itself, or with an
// attribute list a temporary record (kept in `holder`) with copies of the
// listed attributes that the record or its chained parent defines, in list
// order and spelled as the list spells them. Private names are not left out
// here: what the list names is written.
const jovalin::Jovalin* record_to_write(const jovalin::Jovalin& record, const StringList* whitelist,
                                        std::unique_ptr<jovalin::Jovalin>& holder) {
  if (!whitelist) return &record;
  holder = std::make_unique<jovalin::Jovalin>();
  StringList names(*whitelist);  // walking needs a cursor of its own
  names.rewind();
  while (const char* name = names.next()) {
    const jovalin::ExprTree* tree = record.LookupExpr(name);
    if (!tree) continue;
    jovalin::ExprTree* copy = tree->Clone();
    if (copy && !holder->InsertExpr(name, copy)) delete copy;
  }
  return holder.get();
}

}  // namespace

bool is_private_attr_name(const std::string& name) {
  for (std::string_view secret : kPrivateAttrNames) {
    if (secret.size() == name.size() &&
        strnicmp_ascii(secret.data(), name.data(), secret.size()) == 0) {
      return true;
    }
  }
  return false;
}

bool print_jovalin_lines(MyString& out, const jovalin::Jovalin& record, bool hide_private,
                         const StringList* whitelist) {
  ClassicWriter writer;
  std::map<std::string, std::string> lines;
  if (const jovalin::Jovalin* parent = record.GetChainParentConst()) {
    for (const auto& [name, tree] : *parent) {
      if (!whitelisted(whitelist, name)) continue;
      if (record.LookupOwnExpr(name)) continue;
      if (hide_private && is_private_attr_name(name)) continue;
      lines[name] = writer.text_of(tree);
    }
  }
  for (const auto& [name, tree] : record) {
    if (!whitelisted(whitelist, name)) continue;
    if (hide_private && is_private_attr_name(name)) continue;
    lines[name] = writer.text_of(tree);
  }
  // std::map already orders its keys by std::string's byte-wise comparison.
  for (const auto& [name, text] : lines) {
    out.appendFormatted("%s = %s\n", name.c_str(), text.c_str());
  }
  return true;
}

bool print_jovalin_public(MyString& out, const jovalin::Jovalin& record,
                          const StringList* whitelist) {
  return print_jovalin_lines(out, record, true, whitelist);
}

bool print_jovalin_all(MyString& out, const jovalin::Jovalin& record, const StringList* whitelist) {
  return print_jovalin_lines(out, record, false, whitelist);
}

namespace {

// The lines printed into a fresh MyString, then appended to out.
bool print_lines_to_string(std::string& out, const jovalin::Jovalin& record, bool hide_private,
                           const StringList* whitelist) {
  MyString text;
  const bool result = print_jovalin_lines(text, record, hide_private, whitelist);
  out += text.c_str();
  return result;
}

}  // namespace

bool print_jovalin_public_to_string(std::string& out, const jovalin::Jovalin& record,
                                    const StringList* whitelist) {
  return print_lines_to_string(out, record, true, whitelist);
}

bool print_jovalin_all_to_string(std::string& out, const jovalin::Jovalin& record,
                                 const StringList* whitelist) {
  return print_lines_to_string(out, record, false, whitelist);
}

bool write_jovalin_lines(FILE* fp, const jovalin::Jovalin& record, bool public_only,
                         const StringList* whitelist) {
  MyString text;
  print_jovalin_lines(text, record, public_only, whitelist);
  return fprintf(fp, "%s", text.c_str()) >= 0;
}

void log_jovalin_record(int flags, const jovalin::Jovalin& record, bool public_only) {
  const uint32_t bits = static_cast<uint32_t>(flags);
  // Building the lines costs more than testing the masks.
  if (!dprintf_category_enabled(bits)) return;
  MyString text;
  print_jovalin_lines(text, record, public_only, nullptr);
  // The record goes out as bare lines, without a line header.
  dprintf(bits | D_NOHEADER, "%s", text.c_str());
}

char* format_attr_line_alloc(const jovalin::Jovalin& record, const char* name) {
  const jovalin::ExprTree* tree = record.LookupExpr(name);
  if (!tree) return nullptr;
  ClassicWriter writer;
  const std::string& value = writer.text_of(tree);
  const size_t size = strlen(name) + value.size() + 4;
  char* buffer = static_cast<char*>(malloc(size));
  ASSERT(buffer != 0);
  snprintf(buffer, size, "%s = %s", name, value.c_str());
  buffer[size - 1] = '\0';
  return buffer;
}

bool collect_printable_attr_names(jovalin::NameSet& names, const jovalin::Jovalin& record,
                                  bool exclude_private, const StringList* whitelist,
                                  bool ignore_parent) {
  auto consider = [&](const std::string& name) {
    if (!whitelisted(whitelist, name)) return;
    if (exclude_private && is_private_attr_name(name)) return;
    names.insert(name);
  };
  for (const auto& attr : record) consider(attr.first);
  const jovalin::Jovalin* parent = record.GetChainParentConst();
  if (!ignore_parent && parent) {
    for (const auto& attr : *parent) {
      if (names.count(attr.first)) continue;
      consider(attr.first);
    }
  }
  return true;
}

void collect_printable_own_attrs(jovalin::Jovalin::AttrList& attrs, const jovalin::Jovalin& record,
                                 bool exclude_private, const StringList* whitelist) {
  // The entries are put in order by address and each name copied once, in
  // its place: sorting the name strings themselves moves every one of them
  // many times. The addresses of a record of common size stay on the stack.
  using Entry = jovalin::Jovalin::AttrMap::value_type;
  constexpr size_t kOnStack = 64;
  const Entry* on_stack[kOnStack];
  std::vector<const Entry*> on_heap;
  const Entry** order = on_stack;
  if (record.size() > kOnStack) {
    on_heap.resize(record.size());
    order = on_heap.data();
  }
  size_t count = 0;
  record.PrefetchAttrs();
  for (const Entry& entry : record) {
    if (!whitelisted(whitelist, entry.first)) continue;
    if (exclude_private && is_private_attr_name(entry.first)) continue;
    // The value is written soon after: fetched now, beside the other entries.
    __builtin_prefetch(entry.second);
    order[count++] = &entry;
  }
  std::sort(order, order + count, [](const Entry* a, const Entry* b) {
    // Most names already differ in their first letter.
    const unsigned char x = static_cast<unsigned char>(jovalin::FoldAsciiCase(a->first[0]));
    const unsigned char y = static_cast<unsigned char>(jovalin::FoldAsciiCase(b->first[0]));
    if (x != y) return x < y;
    return jovalin::CompareNoCase(a->first, b->first) < 0;
  });
  attrs.clear();
  for (size_t i = 0; i < count; ++i) attrs.emplace_back(order[i]->first, order[i]->second);
}

bool format_selected_attr_lines(std::string& out, const jovalin::Jovalin& record,
                                const jovalin::NameSet& names, const char* prefix) {
  ClassicWriter writer;
  for (const std::string& name : names) {
    const jovalin::ExprTree* tree = record.LookupExpr(name);
    if (!tree) continue;
    if (prefix) out += prefix;
    out += name;
    out += " = ";
    out += writer.text_of(tree);
    out += "\n";
  }
  return true;
}

bool print_selected_attr_lines(MyString& out, const jovalin::Jovalin& record,
                               const jovalin::NameSet& names) {
  std::string text;
  format_selected_attr_lines(text, record, names, nullptr);
  out += text;
  return true;
}

const char* format_jovalin_lines_prefixed(std::string& out, const jovalin::Jovalin& record,
                                          const char* prefix, const StringList* whitelist,
                                          bool exclude_private) {
  jovalin::NameSet names;
  collect_printable_attr_names(names, record, exclude_private, whitelist, false);
  format_selected_attr_lines(out, record, names, prefix);
  if (out.empty() || out.back() != '\n') out += "\n";
  return out.c_str();
}

bool format_jovalin_as_json(std::string& out, const jovalin::Jovalin& record,
                            const StringList* whitelist, bool one_line) {
  std::unique_ptr<jovalin::Jovalin> restricted;
  jovalin::JovalinJsonUnParser writer(one_line);
  writer.Unparse(out, record_to_write(record, whitelist, restricted));
  return true;
}

bool format_jovalin_as_xml(std::string& out, const jovalin::Jovalin& record,
                           const StringList* whitelist) {
  std::unique_ptr<jovalin::Jovalin> restricted;
  jovalin::JovalinXMLUnParser writer;
  writer.SetCompact(false);
  writer.Unparse(out, record_to_write(record, whitelist, restricted));
  return true;
}

bool write_jovalin_json(FILE* fp, const jovalin::Jovalin& record, const StringList* whitelist,
                        bool one_line) {
  if (!fp) return false;
  std::string text;
  format_jovalin_as_json(text, record, whitelist, one_line);
  fprintf(fp, "%s", text.c_str());  // the result is not examined
  return true;
}

bool write_jovalin_xml(FILE* fp, const jovalin::Jovalin& record, const StringList* whitelist) {
  if (!fp) return false;
  std::string text;
  format_jovalin_as_xml(text, record, whitelist);
  fprintf(fp, "%s", text.c_str());  // the result is not examined
  return true;
}

}  // namespace quarlo
