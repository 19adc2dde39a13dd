# Doxygen input filter: reads a public header, writes it with its plain
# comments as documentation, so the headers keep the comments people read
# and the reference is made from those same words.
#   - The comment that opens the file becomes the file's page (\file).
#   - A comment block at namespace or class level documents what follows.
#   - A trailing comment after a member, enumerator or parameter (a line
#     ending in ";" or ",") documents that member, continuation lines under
#     it included.
#   - Comments inside function bodies and initialisers stay plain.
# Comment text is escaped so that it reads as written: characters that
# Doxygen would take as commands or HTML are quoted, `code spans` stay.
# Line numbers never change, so Doxygen's messages point at the header.
# Plain POSIX awk (mawk is enough).

# Escapes one comment's text outside `code spans`.
function escape_text(t, out, n, i, c, code, ticks) {
  ticks = gsub(/`/, "`", t)
  out = ""
  code = 0
  n = length(t)
  for (i = 1; i <= n; i++) {
    c = substr(t, i, 1)
    if (c == "`") {
      if (ticks % 2 == 1) {
        out = out "\\`"  # an unpaired one is just a character
      } else {
        code = !code
        out = out c
      }
    } else if (code) {
      out = out c
    } else if (c == ":" && substr(t, i + 1, 1) == ":" && substr(t, i - 1, 1) !~ /[A-Za-z0-9_]/) {
      out = out "\\::"  # a leading "::" would ask for a link
      i++
    } else if (index("\\@<>&$#%\"", c) > 0) {
      out = out "\\" c
    } else {
      out = out c
    }
  }
  # "e.g. x" must not end the first sentence, which is the brief.
  gsub(/e\.g\. /, "e.g.\\ ", out)
  gsub(/i\.e\. /, "i.e.\\ ", out)
  return out
}

# Splits a line into code (CODE) and the text after "//" (TEXT, HAS_COMMENT)
# outside string and character literals, and counts the braces of the code.
function split_line(line, n, i, c, q, prev) {
  CODE = line
  TEXT = ""
  HAS_COMMENT = 0
  OPENS = 0
  q = ""
  n = length(line)
  for (i = 1; i <= n; i++) {
    c = substr(line, i, 1)
    if (q != "") {
      if (c == "\\") {
        i++
      } else if (c == q) {
        q = ""
      }
      continue
    }
    if (c == "\"" || c == "'") {
      # A digit separator (1'000) is no character literal.
      prev = i > 1 ? substr(line, i - 1, 1) : ""
      if (c == "'" && prev ~ /[0-9A-Fa-f]/) continue
      q = c
    } else if (c == "/" && substr(line, i + 1, 1) == "/") {
      CODE = substr(line, 1, i - 1)
      TEXT = substr(line, i + 2)
      HAS_COMMENT = 1
      return
    } else if (c == "{") {
      BRACES[++OPENS] = i
    } else if (c == "}") {
      BRACES[++OPENS] = -i
    }
  }
}

function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

# True when code opens a scope of declarations rather than a body.
function declaration_head(code) {
  return code ~ /^[ \t]*(template[ \t]*<.*>[ \t]*)?(typedef[ \t]+)?(inline[ \t]+)?(namespace|class|struct|union|enum)([^A-Za-z0-9_]|$)/ ||
         code ~ /^[ \t]*extern[ \t]+"C"/
}

# Applies the line's braces to the scope stack; a "{" after a declaration
# head opens declarations, any other one a body.
function track_scopes(code, k, pos, kind) {
  if (declaration_head(code)) PENDING = 1
  for (k = 1; k <= OPENS; k++) {
    pos = BRACES[k]
    if (pos > 0) {
      kind = PENDING ? "decl" : "body"
      PENDING = 0
      STACK[++DEPTH] = kind
      if (kind == "body") BODY++
    } else if (DEPTH > 0) {
      if (STACK[DEPTH] == "body") BODY--
      DEPTH--
    }
  }
  if (trim(code) ~ /;$/) PENDING = 0
}

# Writes the opening comment; "\file" at the end of its last line (where
# no word follows to be taken as a file name) makes it the file's page.
function flush_opening(k) {
  for (k = 1; k <= OPEN_COUNT; k++) print OPEN_LINES[k] (k == OPEN_COUNT ? " \\file" : "")
  OPEN_COUNT = 0
  OPENING = 0
}

BEGIN {
  OPEN_COUNT = 0
  DEPTH = 0
  BODY = 0
  PENDING = 0
  OPENING = 1        # still in the file's opening comment
  TRAIL_COLUMN = 0   # column of the last member comment, for continuations
}

{
  line = $0
  split_line(line)
  code = trim(CODE)

  if (OPENING) {
    if (code == "" && HAS_COMMENT) {
      OPEN_LINES[++OPEN_COUNT] = substr(line, 1, length(CODE)) "///" escape_text(TEXT)
      next
    }
    flush_opening()
  }

  if (code == "" && HAS_COMMENT) {
    column = length(CODE) + 1
    prefix = substr(line, 1, length(CODE))
    if (TRAIL_COLUMN > 0 && column == TRAIL_COLUMN && BODY == 0) {
      print prefix "///<" escape_text(TEXT)
    } else if (BODY == 0) {
      TRAIL_COLUMN = 0
      print prefix "///" escape_text(TEXT)
    } else {
      TRAIL_COLUMN = 0
      print line
    }
    next
  }

  body_before = BODY
  track_scopes(CODE)
  TRAIL_COLUMN = 0
  if (HAS_COMMENT && body_before == 0 && BODY == 0 &&
      (code ~ /[;,]$/ && code !~ /^}/ && code !~ /^#/ || code ~ /^#[ \t]*define[ \t]/)) {
    TRAIL_COLUMN = length(CODE) + 1
    print CODE "///<" escape_text(TEXT)
    next
  }
  print line
}

END {
  if (OPENING) flush_opening()
}
