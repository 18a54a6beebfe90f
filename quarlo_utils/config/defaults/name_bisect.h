// Bisection over a sorted array of rows that carry a `name` member, with a
// caller-given comparison of a row's name (left) against the key (right).
#pragma once

namespace quarlo {

// The row whose name compares equal to key, or NULL; NULL for an empty array
// (count <= 0). The rows must be sorted under the same comparison.
template <class Row, class Compare>
const Row* bisect_rows_by_name(const Row* rows, int count, const char* key, Compare compare) {
  if (!rows || !key) return nullptr;
  int lo = 0;
  int hi = count - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int order = compare(rows[mid].name, key);
    if (order < 0) {
      lo = mid + 1;
    } else if (order > 0) {
      hi = mid - 1;
    } else {
      return &rows[mid];
    }
  }
  return nullptr;
}

}  // namespace quarlo
