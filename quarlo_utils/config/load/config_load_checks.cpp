// The last steps of a load: the AUTO_USE templates, the check for values
// left at the placeholder and for the unsupported SUBSYS.LOCALNAME.KNOB
// form, and the origin text of a knob that these messages print.
#include <pcre.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarlo_utils/config/defaults/default_knobs.h"
#include "quarlo_utils/config/inspection/config_inspect.h"
#include "quarlo_utils/config/language/knob_conditions.h"
#include "quarlo_utils/config/language/metaknob_use.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/config/table/knob_iterator.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/Regex.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// Expands AUTO_USE_* knobs into template text parsed into the table, and later scans the table for
// values and names that must be reported. load_config reaches the expansion through
// read_config_sources before it calls check_config, so knobs that templates bring in are scanned
// as well. Both reports build their lines with append_knob_line, which takes the origin from
// describe_knob_origin; the template index stored during expansion is what lets that origin name a
// template. A source index without a name gives empty text, never null.
const char* source_name_at(int index) {
  const char* name = knob_source_name(index);
  return name ? name : "";
}

// "   NAME[ at ORIGIN]\n"
void append_knob_line(std::string& list, KnobIterator& walk) {
  list += "   ";
  list += walk.key();
  // Without metadata the line holds the name alone.
  if (const KnobMeta* meta = walk.metadata()) {
    MyString origin;
    list += " at ";
    list += describe_knob_origin(*meta, origin);
  }
  list += "\n";
}

// Owns copies of its texts, so it stays valid while templates change the table.
struct AutoUseKnob {
  std::string name;
  std::string category;
  std::string template_name;
};

}  // namespace

const char* describe_knob_origin(const KnobMeta& meta, MyString& out) {
  out = source_name_at(meta.source);
  if (meta.line < 0) return out.c_str();
  out += (", line " + std::to_string(meta.line)).c_str();
  // Only a knob read from a source line can come from a template; the record
  // made up for a compiled-in default has no line and names no template.
  if (const DefaultKnobRow* row = metaknob_at(meta.template_index)) {
    out += (std::string(", use ") + row->name + "+" + std::to_string(meta.template_line)).c_str();
  }
  return out.c_str();
}

void apply_auto_use_knobs(unsigned) {
  Regex pattern;
  const char* error = nullptr;
  int offset = 0;
  // The category is letters only and so ends at the next underscore: AUTO_USE_ROLE_Big_Pool splits
  // into ROLE and Big_Pool. AUTO_USE_ROLE, with nothing after the category, does not match and is
  // passed over.
  if (!pattern.compilePattern(MyString("AUTO_USE_([A-Za-z]+)_(.+)"), &error, &offset,
                              PCRE_CASELESS | PCRE_ANCHORED)) {
    EXCEPT("Assertion ERROR on (%s)", "re");
  }
  KnobTable& table = config_knob_table();
  // Collected first: the templates add knobs to the table being walked.
  std::vector<AutoUseKnob> knobs;
  KnobIterator walk(table, 0);
  for (; !walk.at_end(); walk.next()) {
    // The pattern is anchored: only these names can match it.
    if (strnicmp_ascii(walk.key(), "AUTO_USE_", 9) != 0) continue;
    ExtArray<MyString> groups;
    if (!pattern.matchText(MyString(walk.key()), &groups)) continue;
    knobs.push_back({walk.key(), groups[1].c_str(), groups[2].c_str()});
  }
  // Each value is looked up when its turn comes, so an earlier template can change the condition
  // of a later knob. An AUTO_USE_* knob that a template newly adds is not in the list and is not
  // expanded in this load.
  for (const AutoUseKnob& knob : knobs) {
    // An AUTO_USE_* setting the configuration holds: the operator names it.
    OwnedCString value(config_string_any(knob.name.c_str()));
    if (!value) continue;
    KnobLookupContext context = config_default_lookup_context();
    bool truth = false;
    std::string errmsg;
    if (!evaluate_if_condition(value.get(), truth, errmsg, table, context)) {
      // A bad condition or an unknown template is reported and costs only this knob; the rest are
      // still handled.
      fprintf(stderr, "Configuration error while interpreting %s : %s\n", knob.name.c_str(),
              errmsg.c_str());
      continue;
    }
    if (!truth) continue;
    const int index = metaknob_index(knob.category.c_str(), knob.template_name.c_str());
    if (index < 0) {
      fprintf(stderr, "Configuration error while interpreting %s : no template named %s:%s\n",
              knob.name.c_str(), knob.category.c_str(), knob.template_name.c_str());
      continue;
    }
    // The knob's own name serves as the source name, so origins point back to the setting that
    // asked for the template. template_index has 16 bits, so indexes must stay below 32768.
    KnobSource source;
    add_knob_source(knob.name.c_str(), table, source);
    source.internal = true;
    source.command = false;
    source.template_index = static_cast<int16_t>(index);
    const DefaultKnobRow* row = metaknob_at(index);
    if (!row || !row->value || !row->value->text) {
      EXCEPT("Assertion ERROR on (%s)", "mdi && mdi->def && mdi->def->psz");
    }
    // An automatic use has no arguments to hand over, hence the empty string.
    OwnedCString text(substitute_use_arguments(row->value->text, ""));
    if (text) parse_knob_text(source, 1, text.get(), table, context);
  }
}

bool check_config(bool abort, unsigned options) {
  KnobTable& table = config_knob_table();
  std::string placeholders;
  std::string overrides;
  Regex override_form;
  // Without this option the pattern is never compiled, and isReady() below skips the name test.
  if (options & CONFIG_WARN_SUBSYS_LOCALNAME) {
    const char* error = nullptr;
    int offset = 0;
    // Two dots are needed: MASTER.node1.LOG matches, while node1.LOG does not.
    if (!override_form.compilePattern(MyString("^[A-Za-z_]*\\.[A-Za-z_0-9]*\\."), &error, &offset,
                                      0)) {
      EXCEPT("Programmer error in quarlo_config: invalid regexp\n");
    }
  }
  KnobIterator walk(table, KNOB_WALK_TABLE_ONLY);
  for (; !walk.at_end(); walk.next()) {
    const char* value = walk.value();
    // The placeholder counts anywhere inside a longer value. Offenders are gathered first so that
    // one message lists them all.
    if (value && strstr(value, CONFIG_PLACEHOLDER_VALUE)) append_knob_line(placeholders, walk);
    if (override_form.isReady() && override_form.matchText(MyString(walk.key()), nullptr)) {
      append_knob_line(overrides, walk);
    }
  }
  if (!placeholders.empty()) {
    const std::string text =
        "The following configuration macros appear to contain default values that must be "
        "changed before Quarlo will run.  These macros are:\n" +
        placeholders;
    // EXCEPT ends the program, so the log line and the false result serve only callers that asked
    // for errors back. Either way, the override warning below is not reached.
    if (abort) EXCEPT("%s", text.c_str());
    dprintf(D_ALWAYS, "%s", text.c_str());
    return false;
  }
  // Only a warning: the result stays true.
  if (!overrides.empty()) {
    dprintf(D_ALWAYS,
            "WARNING: Some configuration variables appear to be an unsupported form of "
            "SUBSYS.LOCALNAME.* override\n       The supported form is just LOCALNAME.* "
            "Variables are:\n%s",
            overrides.c_str());
  }
  return true;
}

}  // namespace quarlo
