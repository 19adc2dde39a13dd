// A simple librtmp-based AMF0 decode-and-print program, the peer of
// VornAnalyserAMF in bench/amf_e2e.sh: reads standard input, decodes each
// top-level value with AMFProp_Decode and prints the same indented lines to
// standard error through a buffered stdio stream.
#include <librtmp/amf.h>
#include <librtmp/log.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {
const char* label(AMFDataType t) {
  static const char* const names[] = {
      "Number",    "Bool",        "String",     "Object",       "MovieClip",    "Null",
      "Undefined", "Reference",   "ECMA Array", "Object end",   "Strict Array", "Date",
      "String",    "Unsupported", "Recordset",  "XML Document", "Typed Object", "Upgrade to AMF3"};
  return (unsigned)t < sizeof(names) / sizeof(names[0]) ? names[t] : "";
}

// Elements of strict arrays have no name in librtmp; they print as "arrVal".
void print(AMFObjectProperty* p, int depth, bool inArray) {
  if (inArray) {
    fprintf(stderr, "%*s%s arrVal ", 2 * depth, "", label(p->p_type));
  } else {
    fprintf(stderr, "%*s%s %.*s ", 2 * depth, "", label(p->p_type), p->p_name.av_len,
            p->p_name.av_val ? p->p_name.av_val : "");
  }
  switch (p->p_type) {
    case AMF_NUMBER:
    case AMF_BOOLEAN:
    case AMF_DATE:
      fprintf(stderr, "%g", p->p_vu.p_number);
      break;
    case AMF_STRING:
    case AMF_LONG_STRING:
    case AMF_XML_DOC:
      fwrite(p->p_vu.p_aval.av_val, 1, (size_t)p->p_vu.p_aval.av_len, stderr);
      break;
    default:
      break;
  }
  fputc('\n', stderr);
  if (p->p_type == AMF_OBJECT || p->p_type == AMF_ECMA_ARRAY || p->p_type == AMF_STRICT_ARRAY) {
    for (int k = 0; k < p->p_vu.p_object.o_num; ++k) {
      print(&p->p_vu.p_object.o_props[k], depth + 1, p->p_type == AMF_STRICT_ARRAY);
    }
  }
}
}  // namespace

int main() {
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  static char outbuf[1 << 16];
  setvbuf(stderr, outbuf, _IOFBF, sizeof(outbuf));
  std::string data;
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(0, buf, sizeof(buf))) > 0) data.append(buf, (size_t)n);
  fprintf(stderr, "Quorvex Container returned \n");
  const char* p = data.data();
  int left = (int)data.size();
  while (left > 0) {
    AMFObjectProperty prop;
    int used = AMFProp_Decode(&prop, p, left, 0);
    if (used <= 0) break;
    print(&prop, 1, false);
    AMFProp_Reset(&prop);
    p += used;
    left -= used;
  }
  fputc('\n', stderr);
  fflush(stderr);
  return 0;
}
