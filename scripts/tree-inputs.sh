# Sourced by the wrappers that build a program before they run it
# (scripts/run, scripts/daemon): whether the source tree changed since the
# wrapper's last build, answered without Ninja, which re-reads every source
# folder to know.
#
# The tree's inputs are its files outside what builds, fuzzing and tests
# write there: the build folders (build/, build-*/ and the wrapper's own),
# .git, what scripts/fuzz keeps (fuzz/corpus/, fuzz/crashes/) and the
# artifacts libFuzzer leaves where it runs (fuzz/crash-*, leak-*,
# timeout-*, oom-*, slow-unit-*), Python's byte-code caches (__pycache__,
# written when the tests' checkers import each other) and editors' swap
# files. The manifest is each input's change time, size and path, sorted: a
# file changed, added or removed changes it, while a folder's own time, which
# changes when something it holds is written, is no input.

# tree_manifest ROOT BUILD: the manifest of the tree's inputs.
tree_manifest() {
  local root="$1" build="$2"
  find "$root" \( -path "$root/.git" -o -path "$root/build" -o -path "$root/build-*" \
                  -o -path "$build" -o -path "$root/fuzz/corpus" -o -path "$root/fuzz/crashes" \
                  -o -path "$root/fuzz/crash-*" -o -path "$root/fuzz/leak-*" \
                  -o -path "$root/fuzz/timeout-*" -o -path "$root/fuzz/oom-*" \
                  -o -path "$root/fuzz/slow-unit-*" -o -name __pycache__ -o -name '*.swp' \) \
       -prune -o ! -type d -printf '%T@ %s %p\n' 2>/dev/null | LC_ALL=C sort
}

# tree_unchanged ROOT BUILD MANIFEST: true when MANIFEST, written before the
# last build that finished, still describes the tree.
tree_unchanged() {
  [ -e "$3" ] && tree_manifest "$1" "$2" | cmp -s - "$3"
}
