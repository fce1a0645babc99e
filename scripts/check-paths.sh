#!/usr/bin/env bash
# Refuses the two ways of losing a path's characters on Windows in product sources (not tests):
#   - a std::filesystem::path made from narrow text, which libstdc++ reads in the ANSI code
#     page there: "C:\Users\Jürgen\Notes" names another folder;
#   - .string(), .u8string(), .u16string(), .u32string() and their generic_ forms on a path,
#     which turn characters the code page lacks into "?" or throw on a name with an unpaired
#     surrogate.
# Paths cross as UTF-8 text through support's conversions (support::path_from_utf8,
# support::path_to_utf8, support::path_to_utf8_exact), which are the only place allowed to use
# the raw forms. A path made from a wide or UTF-8 string, or from a plain ASCII literal, passes.
# Sources under posix/ and linux/ never build for Windows, where narrow text is the file
# system's own bytes, and are not looked at. A line that the rule misreads (a wide string held
# in a variable, a string() that is not a path's) says so with the comment "path-check: <why>".
set -uo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' |
  grep -vE '(^|/)(tests|testing|bench|fuzz)/|/(posix|linux)/' |
  grep -vxE 'support/src/files\.cpp')

[ ${#files[@]} -gt 0 ] || {
  echo "check-paths: no sources found" >&2
  exit 1
}

# Made from something else than a wide or UTF-8 string, or an ASCII literal.
allowed_argument='(std::u8string|std::wstring|std::u8string_view|std::wstring_view|u8"|L"|"[ -~]*"[[:space:]]*[)}])'
# A function returning a path is declared with parameters ("Type name"), not made from text.
parameters='[[:space:]]+[A-Za-z_][A-Za-z_0-9]*[[:space:]]*\([[:space:]]*(const[[:space:]]+)?[A-Za-z_][A-Za-z_0-9:<>]*[[:space:]]*[&*]*[[:space:]]+[A-Za-z_]'
narrow=$(grep -nE '(std::filesystem|fs)::path([[:space:]]+[A-Za-z_][A-Za-z_0-9]*)?[[:space:]]*[({][[:space:]]*[^)}[:space:]]' "${files[@]}" |
  grep -vE "(std::filesystem|fs)::path([[:space:]]+[A-Za-z_][A-Za-z_0-9]*)?[[:space:]]*[({][[:space:]]*${allowed_argument}" |
  grep -vE "(std::filesystem|fs)::path${parameters}")
# Every .string(), .u8string(), .u16string() and .u32string(), and their generic forms.
shown=$(grep -nE '\.(generic_)?(u8|u16|u32)?string\(\)' "${files[@]}")

found=$(printf '%s\n%s\n' "$narrow" "$shown" | grep -v 'path-check:' | grep -v '^$' | sort -u)
if [ -n "$found" ]; then
  echo "check-paths: a path from narrow text or shown with .string()/.u8string()/.u16string(); use" >&2
  echo "support::path_from_utf8 / support::path_to_utf8 instead:" >&2
  printf '%s\n' "$found" >&2
  exit 1
fi
echo "check-paths: ${#files[@]} product sources keep paths in UTF-8"
