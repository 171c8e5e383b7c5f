/*
 * Turns a Value into JSON text, and supplies the type names and the wrong-type error behind
 * Value's typed access. FormatValue builds a one-use Writer from the option bits. The Writer walks
 * the value recursively and appends to one UTF-16 buffer, and level_ holds the nesting depth that
 * sets the indentation. The layout helpers NewLine, Indent and Blank write nothing in compact
 * mode, so one code path serves both layouts, while strings, integers and reals each have their
 * own formatting step.
 */
#include "auxiliary/json/json_writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/win32/wide_ctype.h"

namespace json5_parser {

const char* Value_type_name(int type) {
  static const char* const kNames[] = {"Object", "Array", "string", "boolean", "integer", "real", "null"};
  // The range test keeps any other number, negative or above null_type, from indexing past the
  // table.
  return type >= 0 && type <= null_type ? kNames[type] : "unknown type";
}

void ThrowWrongType(int asked, int held) {
  throw std::runtime_error(std::string("get_value< ") + Value_type_name(asked) + " > called on " +
                           Value_type_name(held) + " Value");
}

namespace {

class Writer {
 public:
  // kJsonSingleLineArrays turns indentation on by itself, and digits 0 picks 17 significant
  // digits, or 16 under kJsonReal16Digits. Example: options 8 with digits 0 gives indented output,
  // single-line arrays and 17 digits.
  Writer(int options, int digits)
      : indent_((options & (kJsonIndent | kJsonSingleLineArrays)) != 0),
        singleLineArrays_((options & kJsonSingleLineArrays) != 0),
        raw_((options & kJsonRawChars) != 0),
        escapeAll_((options & kJsonEscapeAll) != 0),
        digits_(digits != 0 ? digits : ((options & kJsonReal16Digits) != 0 ? 16 : 17)) {}

  // out_ is moved out, so a Writer serves one Write only.
  std::u16string Write(const Value& v) {
    WriteValue(v);
    return std::move(out_);
  }

 private:
  void Ascii(const char* s) {
    while (*s != 0) out_.push_back(static_cast<char16_t>(*s++));
  }
  void NewLine() {
    if (indent_) out_.push_back(u'\n');
  }
  void Indent() {
    // Four spaces a level: a member of an object nested two deep starts after 8 spaces.
    if (indent_) out_.append(static_cast<std::size_t>(level_) * 4, u' ');
  }
  void Blank() {
    if (indent_) out_.push_back(u' ');
  }

  void WriteValue(const Value& v) {
    switch (v.type()) {
      case obj_type: WriteObject(v.get_obj()); break;
      case array_type: WriteArray(v.get_array()); break;
      case str_type: WriteString(v.get_str()); break;
      case bool_type: Ascii(v.get_bool() ? "true" : "false"); break;
      case int_type: WriteInteger(v); break;
      case real_type: WriteReal(v.get_real()); break;
      case null_type: Ascii("null"); break;
    }
  }

  // Example under kJsonIndent: {"a":1} at level 0 becomes "{", a line break, four spaces, "a" : 1,
  // a line break and "}". Compact, it stays {"a":1}. An empty indented object gives "{", a line
  // break and "}".
  void WriteObject(const Object& o) {
    out_.push_back(u'{');
    NewLine();
    ++level_;
    for (std::size_t i = 0; i < o.size(); ++i) {
      Indent();
      WriteString(o[i].name_);
      Blank();
      out_.push_back(u':');
      Blank();
      WriteValue(o[i].value_);
      // The comma goes only between members, so no trailing comma is written.
      if (i + 1 < o.size()) out_.push_back(u',');
      NewLine();
    }
    --level_;
    Indent();
    out_.push_back(u'}');
  }

  void WriteArray(const Array& a) {
    // Only an array of scalars goes on one line: a single object or array element sends the whole
    // array to the multi-line layout. Example: [1,2,3] under kJsonSingleLineArrays becomes "[ 1,
    // 2, 3 ]".
    bool oneLine = singleLineArrays_;
    for (const Value& e : a)
      if (e.type() == obj_type || e.type() == array_type) oneLine = false;
    if (oneLine) {
      out_.push_back(u'[');
      Blank();
      for (std::size_t i = 0; i < a.size(); ++i) {
        WriteValue(a[i]);
        if (i + 1 < a.size()) out_.push_back(u',');
        Blank();
      }
      out_.push_back(u']');
      return;
    }
    out_.push_back(u'[');
    NewLine();
    ++level_;
    for (std::size_t i = 0; i < a.size(); ++i) {
      Indent();
      WriteValue(a[i]);
      if (i + 1 < a.size()) out_.push_back(u',');
      NewLine();
    }
    --level_;
    Indent();
    out_.push_back(u']');
  }

  void WriteString(const std::u16string& s) {
    out_.push_back(u'"');
    for (const char16_t c : s) {
      switch (c) {
        case u'"': out_.append(u"\\\""); continue;
        case u'\\': out_.append(u"\\\\"); continue;
        case u'\b': out_.append(u"\\b"); continue;
        case u'\f': out_.append(u"\\f"); continue;
        case u'\n': out_.append(u"\\n"); continue;
        case u'\r': out_.append(u"\\r"); continue;
        case u'\t': out_.append(u"\\t"); continue;
        default: break;
      }
      const bool plain = c >= 0x20 && c < 0x7F;
      if (raw_ || (!escapeAll_ && (plain || IsWidePrint(c)))) {
        out_.push_back(c);
      } else {
        AppendUnicodeEscape(out_, c);
      }
    }
    out_.push_back(u'"');
  }

  void WriteInteger(const Value& v) {
    // 32 bytes hold the longest 64-bit integer: 20 characters, or 19 digits and a sign, plus the
    // terminator.
    char buffer[32];
    // An unsigned value is printed as unsigned, so numbers above the signed range don't come out
    // negative.
    if (v.is_uint64())
      std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(v.get_uint64()));
    else
      std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v.get_int64()));
    Ascii(buffer);
  }

  // %.17g (or %.16g) with the exponent written with at least three digits
  // (1e+020), as the Windows runtime writes it.
  void WriteReal(double d) {
    if (!std::isfinite(d)) {
      Ascii("null");
      return;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*g", digits_, d);
    // Example: 1e20 prints as "1e+20". The two exponent digits move one place right and a '0'
    // fills the gap, giving "1e+020". An exponent that already has three digits is left alone.
    char* e = std::strchr(buffer, 'e');
    if (e != nullptr) {
      // %g always writes a sign right after 'e', so the exponent's digits start two characters on.
      char* expDigits = e + 2;  // past the sign
      const std::size_t have = std::strlen(expDigits);
      if (have < 3) {
        // have + 1 moves the terminating zero along with the digits.
        std::memmove(expDigits + (3 - have), expDigits, have + 1);
        std::memset(expDigits, '0', 3 - have);
      }
    }
    Ascii(buffer);
  }

  const bool indent_;
  const bool singleLineArrays_;
  const bool raw_;
  const bool escapeAll_;
  const int digits_;
  int level_ = 0;
  std::u16string out_;
};

}  // namespace

void AppendUnicodeEscape(std::u16string& out, char16_t unit) {
  static const char kHex[] = "0123456789ABCDEF";
  const char16_t escape[] = {u'\\',
                             u'u',
                             static_cast<char16_t>(kHex[(unit >> 12) & 15]),
                             static_cast<char16_t>(kHex[(unit >> 8) & 15]),
                             static_cast<char16_t>(kHex[(unit >> 4) & 15]),
                             static_cast<char16_t>(kHex[unit & 15])};
  out.append(escape, 6);
}

std::u16string FormatValue(const Value& value, int options, int digits) {
  // A fresh Writer for each call means no state carries over between calls.
  return Writer(options, digits).Write(value);
}

}  // namespace json5_parser
