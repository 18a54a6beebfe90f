/*
 * Implements the windowed probe for plain numbers and for summaries, with if constexpr choosing
 * between them. Samples go into the lifetime value, the recent sum and the ring's head slot;
 * advancing the ring takes expired slots back out of the recent sum. Publishing reads value and
 * recent without changing them, and unpublishing deletes the names that publishing can have
 * written.
 */
#include "quarlo_utils/stats/stats_windowed.h"

#include <cinttypes>
#include <cstdio>

#include "jovalin/expressions/jovalin.h"

namespace quarlo {

namespace {

// Summaries have no overload here, because publish calls is_zero only in the branch that is
// discarded for them.
bool is_zero(int32_t v) { return v == 0; }
bool is_zero(int64_t v) { return v == 0; }
bool is_zero(double v) { return v == 0; }

// Each value type with the record setter of its type.
void set_attr(jovalin::Jovalin& record, const std::string& name, int32_t v) {
  record.SetAttrInt(name.c_str(), v);
}
void set_attr(jovalin::Jovalin& record, const std::string& name, int64_t v) {
  record.SetAttrInt64(name.c_str(), v);
}
void set_attr(jovalin::Jovalin& record, const std::string& name, double v) {
  record.SetAttrReal(name.c_str(), v);
}

std::string text_of(int32_t v) { return std::to_string(v); }
std::string text_of(int64_t v) { return std::to_string(v); }
std::string text_of(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}
std::string text_of(const stats_summary& s) { return s.debug_text(); }

const char* const kSummarySuffixes[] = {"Count", "Sum", "Avg", "Min", "Max", "Std", "Runtime"};

}  // namespace

// Numbers are corrected by subtraction: with recent 12 and an expiring slot of 3, recent becomes
// 9. A summary's extremes cannot be subtracted, so its recent value is totalled again from the
// slots that remain.
template <typename T>
T stats_windowed<T>::advance_slots(int32_t n) {
  if constexpr (is_summary) {
    stats_summary gone;
    if (n < 1) return gone;
    window.advance_collect(n, gone);
    recent = window.total();
    return gone;
  } else {
    // When the whole window expires there is nothing to subtract, so ring and sum are reset
    // together. A window of size 0 also ends here.
    if (n >= window.size()) {
      recent = T();
      window.clear();
      return T();
    }
    T gone = T();
    window.advance_collect(n, gone);
    recent = stats_minus(recent, gone);
    return gone;
  }
}

template <typename T>
void stats_windowed<T>::set_window_size(int32_t n) {
  if (n == window.size()) return;
  window.resize_keep_newest(n);
  // Shrinking can drop old slots, so recent is taken afresh from those that were kept.
  recent = window.total();
}

template <typename T>
void stats_windowed<T>::publish(jovalin::Jovalin& record, const char* name, int32_t flags) const {
  const std::string base = name ? name : "";
  const std::string recent_name = std::string("Recent") + base;
  if constexpr (is_summary) {
    const int32_t f = flags ? flags : PUB_WINDOWED_DEFAULT;
    if ((f & PUB_NONZERO) && value.count == 0) return;
    // Without PUB_DECORATE the recent figures use the same name as the lifetime ones.
    const std::string& recent_as = (f & PUB_DECORATE) ? recent_name : base;
    const int32_t form = f & PUB_SUMMARY_FORM;
    const bool nonzero = (f & PUB_NONZERO) != 0;
    // A non-zero form or a level above 1 writes the group of attributes; otherwise a single
    // average stands for each summary.
    if (form != 0 || (f & PUB_LEVEL) > PUB_LEVEL_1) {
      publish_summary_form(record, base.c_str(), value, form, nonzero);
      if (f & PUB_RECENT) publish_summary_form(record, recent_as.c_str(), recent, form, nonzero);
    } else {
      if (f & PUB_VALUE) record.SetAttrReal(base.c_str(), value.average());
      if (f & PUB_RECENT) record.SetAttrReal(recent_as.c_str(), recent.average());
    }
  } else {
    // Only the lifetime value is tested, so a probe with a past total is still published when its
    // recent sum is 0.
    if ((flags & PUB_NONZERO) && is_zero(value)) return;
    const int32_t f = flags ? flags : PUB_WINDOWED_DEFAULT;
    if (f & PUB_VALUE) set_attr(record, base, value);
    if (f & PUB_RECENT) set_attr(record, (f & PUB_DECORATE) ? recent_name : base, recent);
    // Tests flags rather than f, so passing 0 never adds the debug text, whatever the defaults
    // hold.
    if (flags & PUB_DEBUG_TEXT) publish_debug(record, name, flags);
  }
}

template <typename T>
void stats_windowed<T>::unpublish(jovalin::Jovalin& record, const char* name) const {
  const std::string base = name ? name : "";
  record.DeleteAttr(base);
  record.DeleteAttr(std::string("Recent") + base);
  if constexpr (is_summary) {
    // Every form's names, the runtime form's included.
    for (const char* suffix : kSummarySuffixes) {
      record.DeleteAttr(std::string("Recent") + base + suffix);
      record.DeleteAttr(base + suffix);
    }
  }
}

template <typename T>
std::string stats_windowed<T>::debug_text() const {
  std::string text;
  if constexpr (is_summary) {
    text.append("(")
        .append(value.debug_text())
        .append(") (")
        .append(recent.debug_text())
        .append(")");
  } else {
    text = text_of(value) + " " + text_of(recent);
  }
  char header[96];
  std::snprintf(header, sizeof header, " {h:%d c:%d m:%d a:%d}", window.head(), window.count(),
                window.size(), window.allocated());
  text += header;
  if (window.has_storage()) {
    for (int32_t i = 0; i < window.allocated(); ++i) {
      // Slots appear in storage order, not by age, and the bar marks where allocation exceeds the
      // window size: size 3 with 5 allocated prints [a,b,c|d,e].
      text += i == 0 ? "[" : i == window.size() ? "|" : ",";
      text += text_of(window.slot(i));
    }
    text += "]";
  }
  return text;
}

template <typename T>
void stats_windowed<T>::publish_debug(jovalin::Jovalin& record, const char* name,
                                      int32_t flags) const {
  std::string attr = name ? name : "";
  if (flags & PUB_DECORATE) attr += "Debug";
  record.InsertString(attr, debug_text());
}

// These match the extern template declarations in the header; the member bodies are visible only
// here, so a new value type needs a line in both places.
template class stats_windowed<int32_t>;
template class stats_windowed<int64_t>;
template class stats_windowed<double>;
template class stats_windowed<stats_summary>;

}  // namespace quarlo
