#include "quarlo_utils/records/text/compat_jovalin_file_writer.h"

#include "jovalin/expressions/unparse.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/text_forms/json_unparse.h"
#include "jovalin/text_forms/xml_unparse.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/strings/shown_text.h"

namespace quarlo {

namespace {
constexpr size_t kBufferReserve = 16384;

// The long form writes a name bare and the reader takes back only
// attribute names (check_attr_name_chars): a record holding any other name
// ('#B' would read back as a comment) is not written, so that nothing is
// lost between a write and a read without a word.
bool long_form_name_reads_back(const std::string& name) {
  if (check_attr_name_chars(name.c_str())) return true;
  dprintf(D_ALWAYS, "Not writing a record in the long form: '%s' is not an attribute name\n",
          shown_text(name, 64).c_str());
  return false;
}

bool long_form_names_read_back(const jovalin::NameSet& names) {
  for (const std::string& name : names) {
    if (!long_form_name_reads_back(name)) return false;
  }
  return true;
}

// The public names of the record and its chained parent, as
// print_jovalin_public_to_string writes them.
bool long_form_names_read_back(const jovalin::Jovalin& record) {
  for (const jovalin::Jovalin* source : {&record, record.GetChainParentConst()}) {
    if (source == nullptr) continue;
    for (const auto& entry : *source) {
      if (is_private_attr_name(entry.first)) continue;
      if (!long_form_name_reads_back(entry.first)) return false;
    }
  }
  return true;
}

}  // namespace

bool JovalinFileWriter::appendRecord(const jovalin::Jovalin& record, std::string& out,
                                     const StringList* whitelist, bool hash_order) {
  if (record.size() == 0) return false;
  const size_t start = out.size();

  const bool by_names = !hash_order || whitelist != nullptr;
  if (format_ > JOVALIN_FILE_NEW) format_ = JOVALIN_FILE_LONG;
  // The XML, JSON and new forms write the record's own printable attributes
  // in name order; the long form also its chained parent's.
  if (by_names && format_ != JOVALIN_FILE_LONG) {
    collect_printable_own_attrs(attrs_, record, true, whitelist);
  }

  switch (format_) {
    case JOVALIN_FILE_XML: {
      size_t after_header = start;
      if (count_ == 0) {
        append_xml_list_header(out);
        after_header = out.size();
      }
      jovalin::JovalinXMLUnParser unparser;
      unparser.SetCompact(false);
      if (by_names) {
        unparser.UnparseRecord(out, attrs_, 0);
      } else {
        unparser.Unparse(out, &record);
      }
      if (out.size() > after_header) {
        wrote_start_ = true;
        needs_footer_ = true;
      } else {
        out.resize(start);
      }
      break;
    }
    case JOVALIN_FILE_JSON:
    case JOVALIN_FILE_NEW: {
      const bool json = format_ == JOVALIN_FILE_JSON;
      if (count_ == 0) {
        out += json ? "[\n" : "{\n";
      } else {
        out += ",\n";
      }
      if (json) {
        if (by_names) {
          json_unparser_.UnparseRecord(out, attrs_);
        } else {
          json_unparser_.Unparse(out, &record);
        }
      } else {
        jovalin::JovalinUnParser unparser;
        if (by_names) {
          unparser.UnparseRecord(out, attrs_);
        } else {
          unparser.Unparse(out, &record);
        }
      }
      if (out.size() > start + 2) {
        wrote_start_ = true;
        needs_footer_ = true;
        out += "\n";
      } else {
        out.resize(start);
      }
      break;
    }
    default: {
      if (by_names) {
        jovalin::NameSet names;
        collect_printable_attr_names(names, record, true, whitelist, false);
        if (!long_form_names_read_back(names)) return false;
        format_selected_attr_lines(out, record, names, nullptr);
      } else {
        if (!long_form_names_read_back(record)) return false;
        print_jovalin_public_to_string(out, record, nullptr);
      }
      if (out.size() == start) return false;
      out += "\n";
      break;
    }
  }

  if (out.size() > start) {
    ++count_;
    return true;
  }
  return false;
}

bool JovalinFileWriter::appendFooter(std::string& out, bool xml_always) {
  bool wrote = false;
  switch (format_) {
    case JOVALIN_FILE_XML:
      if (wrote_start_) {
        append_xml_list_footer(out);
        wrote = true;
      } else if (xml_always) {
        append_xml_list_header(out);
        append_xml_list_footer(out);
        wrote = true;
      }
      break;
    case JOVALIN_FILE_JSON:
      if (count_ != 0) {
        out += "]\n";
        wrote = true;
      }
      break;
    case JOVALIN_FILE_NEW:
      if (count_ != 0) {
        out += "}\n";
        wrote = true;
      }
      break;
    default: break;
  }
  needs_footer_ = false;
  return wrote;
}

int JovalinFileWriter::setFormat(int format) {
  if (!wrote_start_ && count_ == 0) format_ = format;
  return format_;
}

int JovalinFileWriter::autoSetFormat(const QuarloJovalinFileParseHelper& policy) {
  if (format_ == JOVALIN_FILE_AUTO) setFormat(policy.getParseType());
  return format_;
}

bool JovalinFileWriter::writeRecord(const jovalin::Jovalin& record, FILE* fp,
                                    const StringList* whitelist, bool hash_order) {
  buffer_.clear();
  if (count_ == 0) buffer_.reserve(kBufferReserve);
  if (!appendRecord(record, buffer_, whitelist, hash_order)) return false;
  if (fp == nullptr) return false;
  // A write that fails (or a stream already in error) is reported, so that
  // no caller takes a lost record for a written one. The text is written by
  // its length: a NUL inside a string value must not cut the record short.
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), fp) != buffer_.size()) return false;
  return std::ferror(fp) == 0;
}

int JovalinFileWriter::writeFooter(FILE* fp, bool xml_always) {
  buffer_.clear();
  appendFooter(buffer_, xml_always);
  if (buffer_.empty()) return 0;
  if (fp == nullptr) return -1;
  return std::fwrite(buffer_.data(), 1, buffer_.size(), fp) == buffer_.size() ? 1 : -1;
}

}  // namespace quarlo
