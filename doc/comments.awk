# Doxygen input filter: reads a public header, writes it with its plain
# comments as documentation, so the headers keep the comments people read
# and the reference is made from those same words.
#   - The comment that opens the file becomes the file's page (\file).
#   - A comment block at namespace or class level documents what follows;
#     when several declarations follow it without a blank line (overloads,
#     a family of functions), it documents each of them (a member group).
#   - A trailing comment after a member, enumerator or parameter (a line
#     ending in ";" or ",", or any enumerator) documents that member,
#     continuation lines under it included.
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
  gsub(/--/, "\\--", out)  # not a dash
  # "e.g. x" must not end the first sentence, which is the brief.
  gsub(/e\.g\. /, "e.g.\\ ", out)
  gsub(/i\.e\. /, "i.e.\\ ", out)
  return out
}

# Splits a line into code (CODE) and the text after "//" (TEXT, HAS_COMMENT)
# outside string and character literals, and lists the braces of the code.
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
    } else if (c == "(") {
      PAREN++
    } else if (c == ")") {
      PAREN--
    } else if (c == "{") {
      BRACES[++OPENS] = 1
    } else if (c == "}") {
      BRACES[++OPENS] = -1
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
# head opens declarations (DECL counts them), any other one a body (BODY).
function track_scopes(code, k, kind, head) {
  if (declaration_head(code)) {
    PENDING = 1
    head = code
    sub(/^[ \t]*(template[ \t]*<.*>[ \t]*)?(typedef[ \t]+)?(inline[ \t]+)?/, "", head)
    PENDING_NAME = ""
    PENDING_ENUM = head ~ /^enum([^A-Za-z0-9_]|$)/
    if (head ~ /^(class|struct|union)[ \t]+[A-Za-z_]/) {
      sub(/^(class|struct|union)[ \t]+/, "", head)
      sub(/[^A-Za-z0-9_].*/, "", head)
      PENDING_NAME = head
    }
  }
  for (k = 1; k <= OPENS; k++) {
    if (BRACES[k] > 0) {
      kind = PENDING ? "decl" : "body"
      STACK[++DEPTH] = kind
      SCOPE_NAME[DEPTH] = PENDING ? PENDING_NAME : ""
      SCOPE_ENUM[DEPTH] = PENDING && PENDING_ENUM
      PENDING = 0
      PENDING_NAME = ""
      if (kind == "body") BODY++
      else DECL++
    } else if (DEPTH > 0) {
      if (STACK[DEPTH] == "body") BODY--
      else DECL--
      DEPTH--
    }
  }
  if (trim(code) ~ /;$/) PENDING = 0
}

# First pass over line i: its kind and scopes, and its converted form.
function convert(i, line, code, column, prefix, body_before, paren_before, in_enum) {
  line = LINE[i]
  paren_before = PAREN
  split_line(line)
  code = trim(CODE)
  OUT[i] = line
  BODY_AT[i] = BODY
  DECL_AT[i] = DECL
  CLASS_AT[i] = DEPTH > 0 && STACK[DEPTH] == "decl" ? SCOPE_NAME[DEPTH] : ""
  KIND[i] = code == "" ? (HAS_COMMENT ? "comment" : "blank") : (code ~ /^#/ ? "preproc" : "code")
  TRAILING[i] = 0
  HASC[i] = HAS_COMMENT
  CODE_TEXT[i] = code

  if (KIND[i] == "comment") {
    column = length(CODE) + 1
    prefix = substr(line, 1, length(CODE))
    PFX[i] = prefix
    TXT[i] = TEXT
    if (OPENING) {
      OUT[i] = prefix "///" escape_text(TEXT)
      OPENING_END = i
    } else if (BODY > 0) {
      KIND[i] = "body comment"
      TRAIL_COLUMN = 0
    } else if (TRAIL_COLUMN > 0 && column == TRAIL_COLUMN) {
      OUT[i] = prefix "///<" escape_text(TEXT)
      KIND[i] = "trailing"
    } else {
      TRAIL_COLUMN = 0
      OUT[i] = prefix "///" escape_text(TEXT)
    }
    DECL_END[i] = DECL
    BODY_END[i] = BODY
    return
  }
  OPENING = 0

  body_before = BODY
  in_enum = DEPTH > 0 && SCOPE_ENUM[DEPTH]
  track_scopes(CODE)
  DECL_END[i] = DECL
  # Words after the last line of a parameter list are the last parameter's,
  # which Doxygen cannot take from there: they stay plain.
  if (paren_before > 0 && PAREN == 0) HAS_COMMENT_DOC = 0
  else HAS_COMMENT_DOC = HAS_COMMENT
  BODY_END[i] = BODY
  TRAIL_COLUMN = 0
  if (HAS_COMMENT_DOC && body_before == 0 && BODY == 0 &&
      (code ~ /[;,]$/ && code !~ /^}/ && code !~ /^#/ || code ~ /^#[ \t]*define[ \t]/ ||
       in_enum && code !~ /^}/ && DEPTH > 0 && SCOPE_ENUM[DEPTH])) {
    TRAIL_COLUMN = length(CODE) + 1
    OUT[i] = CODE "///<" escape_text(TEXT)
    TRAILING[i] = 1
  }
}

# The name that the declaration in text declares: the word before its
# first parenthesis, past any template head ("operator[]" and the like
# whole); "" when it has none (a variable).
function declared_name(text, k, c, depth, name) {
  if (text ~ /^[ \t]*template[ \t]*</) {
    depth = 0
    for (k = index(text, "<"); k <= length(text); k++) {
      c = substr(text, k, 1)
      if (c == "<") depth++
      else if (c == ">" && --depth == 0) break
    }
    text = substr(text, k + 1)
  }
  k = index(text, "(")
  if (k == 0) return ""
  name = substr(text, 1, k - 1)
  sub(/[ \t]+$/, "", name)
  if (match(name, /operator[^A-Za-z0-9_].*$/)) return substr(name, RSTART)
  if (match(name, /~?[A-Za-z_][A-Za-z0-9_]*$/)) return substr(name, RSTART)
  return ""
}

# A comment block ending at line c that stands above overloads, declarations
# of one name in a row, documents each of them: the run becomes a member
# group whose first member carries the comment (DISTRIBUTE_GROUP_DOC hands
# it to the rest). Other runs keep the comment on their first declaration
# only, and so do constructors: a class's constructors each have their own
# words, if any. The run must stay at one level of declarations, and its
# end must be a place where a marker can stand.
function group_after(c, first, j, base, decls, last, text, name, names) {
  first = c
  while (first > 1 && KIND[first - 1] == "comment") first--
  base = DECL_AT[first]
  decls = 0
  for (j = c + 1; j <= NR; j++) {
    if (KIND[j] == "blank" || KIND[j] == "comment" || KIND[j] == "trailing" ||
        KIND[j] == "preproc")
      break
    if (KIND[j] == "code" && BODY_AT[j] == 0 && CODE_TEXT[j] ~ /^(public|private|protected)[ \t]*:/)
      break
    if (KIND[j] == "code" && BODY_AT[j] == 0 && CODE_TEXT[j] ~ /^}/ && DECL_END[j] < base)
      break
    if (DECL_AT[j] != base || DECL_END[j] != base) return
    if (BODY_AT[j] == 0) text = text " " CODE_TEXT[j]
    if (KIND[j] == "code" && BODY_END[j] == 0 && CODE_TEXT[j] ~ /[;}]$/) {
      decls++
      name = declared_name(text)
      if (name == "" || (decls > 1 && name != names)) return
      names = name
      text = ""
    }
    last = j
  }
  if (decls < 2 || BODY_END[last] != 0) return
  if (names == CLASS_AT[first] || names == "~" CLASS_AT[first]) return
  # A marker may not share a line with a comment: on the comment's line it
  # would cut the comment's first sentence short, after one it would be text.
  if (first == 1 || HASC[first - 1]) return
  if (j <= NR && KIND[j] != "comment" && KIND[j] != "preproc") {
    OUT[j] = "/**@}*/ " OUT[j]
  } else if (!HASC[last]) {
    OUT[last] = OUT[last] " /**@}*/"
  } else {
    return
  }
  OUT[first - 1] = OUT[first - 1] (OUT[first - 1] == "" ? "" : " ") "/**@{*/"
}

{ LINE[NR] = $0 }

END {
  DEPTH = 0
  PAREN = 0
  BODY = 0
  DECL = 0
  PENDING = 0
  OPENING = 1
  OPENING_END = 0
  TRAIL_COLUMN = 0
  for (i = 1; i <= NR; i++) convert(i)
  # Lines indented deeper than their comment (tables, lists with hanging
  # lines) keep their layout: each such run is shown as plain text in a
  # fixed font. Doxygen drops the spaces that follow the block's command on
  # the first line and one space on the others; the others lose as many
  # more as the first had, so that the columns stay where they were.
  for (i = 1; i <= NR; i++) {
    if (KIND[i] != "comment" || TXT[i] !~ /^   *[^ ]/) continue
    for (j = i; j < NR && KIND[j + 1] == "comment" && TXT[j + 1] ~ /^   *[^ ]/; j++) {}
    match(TXT[i], /^ */)
    cut = RLENGTH - 1
    for (k = i; k <= j; k++) {
      t = TXT[k]
      if (k == i) {
        sub(/^ */, "", t)
        t = "\\code{.unparsed}" t
      } else {
        match(t, /^ */)
        t = substr(t, (RLENGTH < cut ? RLENGTH : cut) + 1)
      }
      OUT[k] = PFX[k] "///" t (k == j ? " \\endcode" : "")
    }
    i = j
  }
  # "\file" at the end of the opening comment's last line, where no word
  # follows to be taken as a file name, makes the comment the file's page.
  if (OPENING_END > 0) {
    OUT[OPENING_END] = OUT[OPENING_END] " \\file"
    for (i = 1; i <= OPENING_END; i++) KIND[i] = "opening"
  }
  for (i = 1; i <= NR; i++)
    if (KIND[i] == "comment" && KIND[i + 1] != "comment") group_after(i)
  for (i = 1; i <= NR; i++) print OUT[i]
}
