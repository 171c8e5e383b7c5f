// The registry store's tree and its text form (see registry_file.h).
#include "platform/win32/registry_file.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>

#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace velk::registry {
namespace {

locale_t FoldLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Units that never appear raw in the file: controls, DEL and lone surrogates.
// `i` indexes `s`; paired surrogates are fine.
bool NeedsEscape(std::u16string_view s, size_t i) {
  char16_t c = s[i];
  if (c < 0x20 || c == 0x7F) return true;
  if (c >= 0xD800 && c <= 0xDBFF) return !(i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF);
  if (c >= 0xDC00 && c <= 0xDFFF) return !(i > 0 && s[i - 1] >= 0xD800 && s[i - 1] <= 0xDBFF);
  return false;
}

const char kHex[] = "0123456789abcdef";

void AppendHex(std::string* out, unsigned v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out->push_back(kHex[(v >> (4 * i)) & 0xF]);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHexNumber(std::string_view s, int digits, std::uint64_t* v) {
  if (s.size() != static_cast<size_t>(digits)) return false;
  *v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    *v = (*v << 4) | static_cast<unsigned>(d);
  }
  return true;
}

// Writes runs of ordinary units as UTF-8 and escapes the others with `esc`.
template <class Esc>
void AppendText(std::string* out, std::u16string_view s, Esc esc) {
  size_t run = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    bool special = i < s.size() && (NeedsEscape(s, i) || esc.Special(s[i]));
    if (i == s.size() || special) {
      if (i > run) out->append(Utf16ToUtf8(s.substr(run, i - run)));
      if (special) esc.Write(out, s[i]);
      run = i + 1;
    }
  }
}

struct QuotedEscape {
  bool Special(char16_t c) const { return c == u'\\' || c == u'"'; }
  void Write(std::string* out, char16_t c) const {
    if (c == u'\\' || c == u'"') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else {
      out->append("\\u");
      AppendHex(out, c, 4);
    }
  }
};

struct KeyEscape {
  bool Special(char16_t c) const { return c == u'%' || c == u'\\'; }
  void Write(std::string* out, char16_t c) const {
    out->push_back('%');
    AppendHex(out, c, 4);
  }
};

void AppendQuoted(std::string* out, std::u16string_view s) {
  out->push_back('"');
  AppendText(out, s, QuotedEscape{});
  out->push_back('"');
}

// Appends the UTF-8 run of plain characters read so far to out and empties
// it; false when the run is not valid UTF-8.
bool FlushRun(std::string* run, std::u16string* out) {
  if (run->empty()) return true;
  std::u16string part;
  if (!Utf8ToUtf16Strict(*run, &part)) return false;
  out->append(part);
  run->clear();
  return true;
}

// Reads a quoted string at the start of `s`; advances `s` past it.
bool ReadQuoted(std::string_view* s, std::u16string* out) {
  out->clear();
  if (s->empty() || (*s)[0] != '"') return false;
  size_t i = 1;
  std::string run;
  auto flush = [&]() { return FlushRun(&run, out); };
  while (i < s->size()) {
    char c = (*s)[i];
    if (c == '"') {
      if (!flush()) return false;
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s->size()) return false;
      char e = (*s)[i + 1];
      if (e == '\\' || e == '"') {
        run.push_back(e);
        i += 2;
      } else if (e == 'u') {
        std::uint64_t v;
        if (i + 6 > s->size() || !ParseHexNumber(s->substr(i + 2, 4), 4, &v)) return false;
        if (!flush()) return false;
        out->push_back(static_cast<char16_t>(v));
        i += 6;
      } else {
        return false;
      }
      continue;
    }
    run.push_back(c);
    ++i;
  }
  return false;  // no closing quote
}

bool ReadKeyName(std::string_view s, std::u16string* out) {
  out->clear();
  std::string run;
  auto flush = [&]() { return FlushRun(&run, out); };
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      std::uint64_t v;
      if (i + 5 > s.size() || !ParseHexNumber(s.substr(i + 1, 4), 4, &v)) return false;
      if (!flush()) return false;
      out->push_back(static_cast<char16_t>(v));
      i += 5;
    } else {
      run.push_back(s[i++]);
    }
  }
  return flush() && !out->empty();
}

std::u16string UnitsFromBytes(const std::vector<BYTE>& d, size_t bytes) {
  std::u16string s(bytes / 2, u'\0');
  std::memcpy(s.data(), d.data(), s.size() * 2);
  return s;
}

// The text of a REG_SZ-like value when its data is exactly text + one NUL.
bool AsSingleString(const std::vector<BYTE>& d, std::u16string* text) {
  if (d.size() < 2 || d.size() % 2 != 0) return false;
  std::u16string units = UnitsFromBytes(d, d.size());
  if (units.back() != 0) return false;
  units.pop_back();
  if (units.find(u'\0') != std::u16string::npos) return false;
  *text = std::move(units);
  return true;
}

bool AsMultiString(const std::vector<BYTE>& d, std::vector<std::u16string>* parts) {
  if (d.size() < 6 || d.size() % 2 != 0) return false;
  std::u16string units = UnitsFromBytes(d, d.size());
  if (units[units.size() - 1] != 0 || units[units.size() - 2] != 0) return false;
  units.pop_back();  // the list's final NUL
  parts->clear();
  size_t start = 0;
  while (start < units.size()) {
    size_t end = units.find(u'\0', start);
    if (end == start) return false;  // an empty string would end the list early
    parts->push_back(units.substr(start, end - start));
    start = end + 1;
  }
  return !parts->empty();
}

void AppendBytes(std::string* out, const std::vector<BYTE>& d) {
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) out->push_back(',');
    AppendHex(out, d[i], 2);
  }
}

void AppendValue(std::string* out, const Value& v) {
  if (v.name.empty()) {
    out->push_back('@');
  } else {
    AppendQuoted(out, v.name);
  }
  out->push_back('=');
  std::u16string text;
  std::vector<std::u16string> parts;
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && AsSingleString(v.data, &text)) {
    out->append(v.type == REG_SZ ? "sz:" : "expand:");
    AppendQuoted(out, text);
  } else if (v.type == REG_MULTI_SZ && AsMultiString(v.data, &parts)) {
    out->append("multi:");
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out->push_back(',');
      AppendQuoted(out, parts[i]);
    }
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    std::uint32_t x;
    std::memcpy(&x, v.data.data(), 4);
    out->append("dword:");
    AppendHex(out, x, 8);
  } else if (v.type == REG_QWORD && v.data.size() == 8) {
    std::uint64_t x;
    std::memcpy(&x, v.data.data(), 8);
    out->append("qword:");
    AppendHex(out, static_cast<unsigned>(x >> 32), 8);
    AppendHex(out, static_cast<unsigned>(x), 8);
  } else if (v.type == REG_BINARY) {
    out->append("hex:");
    AppendBytes(out, v.data);
  } else {
    out->append("hex(");
    out->append(std::to_string(v.type));
    out->append("):");
    AppendBytes(out, v.data);
  }
  out->push_back('\n');
}

void AppendKey(std::string* out, const Node& node, const std::string& path) {
  if (!path.empty() || !node.values.empty()) {
    out->push_back('[');
    out->append(path);
    out->append("]\n");
    for (const Value& v : node.values) AppendValue(out, v);
  }
  for (const auto& [folded, child] : node.children) {
    std::string childPath = path;
    if (!childPath.empty()) childPath.push_back('\\');
    AppendText(&childPath, child->name, KeyEscape{});
    AppendKey(out, *child, childPath);
  }
}

std::vector<BYTE> BytesOfUnits(std::u16string_view s) {
  std::vector<BYTE> d(s.size() * 2);
  if (!s.empty()) std::memcpy(d.data(), s.data(), d.size());
  return d;
}

bool ParseBytes(std::string_view s, std::vector<BYTE>* out) {
  out->clear();
  if (s.empty()) return true;
  for (;;) {
    if (s.size() < 2) return false;
    int hi = HexDigit(s[0]), lo = HexDigit(s[1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
    s.remove_prefix(2);
    if (s.empty()) return true;
    if (s[0] != ',') return false;
    s.remove_prefix(1);
  }
}

bool ParseValueLine(std::string_view line, Node* node) {
  std::u16string name;
  if (!line.empty() && line[0] == '@') {
    line.remove_prefix(1);
  } else if (!ReadQuoted(&line, &name) || name.empty()) {
    return false;
  }
  if (line.empty() || line[0] != '=') return false;
  line.remove_prefix(1);
  DWORD type;
  std::vector<BYTE> data;
  auto starts = [&](std::string_view p) {
    if (line.substr(0, p.size()) != p) return false;
    line.remove_prefix(p.size());
    return true;
  };
  bool isSz = starts("sz:");
  if (isSz || starts("expand:")) {
    type = isSz ? REG_SZ : REG_EXPAND_SZ;
    std::u16string text;
    if (!ReadQuoted(&line, &text) || !line.empty() || text.find(u'\0') != std::u16string::npos) return false;
    text.push_back(u'\0');
    data = BytesOfUnits(text);
  } else if (starts("multi:")) {
    type = REG_MULTI_SZ;
    std::u16string all;
    for (;;) {
      std::u16string part;
      if (!ReadQuoted(&line, &part) || part.empty() || part.find(u'\0') != std::u16string::npos) return false;
      all += part;
      all.push_back(u'\0');
      if (line.empty()) break;
      if (line[0] != ',') return false;
      line.remove_prefix(1);
    }
    all.push_back(u'\0');
    data = BytesOfUnits(all);
  } else if (starts("dword:")) {
    type = REG_DWORD;
    std::uint64_t v;
    if (!ParseHexNumber(line, 8, &v)) return false;
    std::uint32_t x = static_cast<std::uint32_t>(v);
    data.resize(4);
    std::memcpy(data.data(), &x, 4);
  } else if (starts("qword:")) {
    type = REG_QWORD;
    std::uint64_t v;
    if (!ParseHexNumber(line, 16, &v)) return false;
    data.resize(8);
    std::memcpy(data.data(), &v, 8);
  } else if (starts("hex:")) {
    type = REG_BINARY;
    if (!ParseBytes(line, &data)) return false;
  } else if (starts("hex(")) {
    size_t close = line.find("):");
    if (close == 0 || close == std::string_view::npos || close > 10) return false;
    std::uint64_t t = 0;
    for (char c : line.substr(0, close)) {
      if (c < '0' || c > '9') return false;
      t = t * 10 + static_cast<unsigned>(c - '0');
    }
    if (t > 0xFFFFFFFFu) return false;
    type = static_cast<DWORD>(t);
    line.remove_prefix(close + 2);
    if (!ParseBytes(line, &data)) return false;
  } else {
    return false;
  }
  node->SetValue(name, type, std::move(data));
  return true;
}

}  // namespace

std::u16string FoldName(std::u16string_view name) {
  std::u16string out(name);
  locale_t loc = FoldLocale();
  for (char16_t& c : out) {
    if (c < 0x80) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    } else if (!IsSurrogate(c) && loc) {
      wint_t u = towupper_l(static_cast<wint_t>(c), loc);
      if (u <= 0xFFFF && !IsSurrogate(static_cast<char16_t>(u))) c = static_cast<char16_t>(u);
    }
  }
  return out;
}

Node* Node::Child(std::u16string_view name) const {
  auto it = children.find(FoldName(name));
  return it == children.end() ? nullptr : it->second.get();
}

Node* Node::MakeChild(std::u16string_view name, bool* created) {
  std::u16string folded = FoldName(name);
  auto it = children.find(folded);
  if (it != children.end()) {
    if (created) *created = false;
    return it->second.get();
  }
  auto node = std::make_unique<Node>();
  node->name = std::u16string(name);
  Node* raw = node.get();
  children.emplace(std::move(folded), std::move(node));
  if (created) *created = true;
  return raw;
}

Value* Node::FindValue(std::u16string_view name) {
  std::u16string folded = FoldName(name);
  for (Value& v : values) {
    if (v.folded == folded) return &v;
  }
  return nullptr;
}

const Value* Node::FindValue(std::u16string_view name) const { return const_cast<Node*>(this)->FindValue(name); }

void Node::SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data) {
  if (Value* v = FindValue(name)) {
    v->type = type;
    v->data = std::move(data);
    return;
  }
  Value v;
  v.name = std::u16string(name);
  v.folded = FoldName(name);
  v.type = type;
  v.data = std::move(data);
  values.push_back(std::move(v));
}

bool Node::DeleteValue(std::u16string_view name) {
  std::u16string folded = FoldName(name);
  auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return v.folded == folded; });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

bool ParseRegistryText(std::string_view text, Node* root) {
  bool ok = true;
  Node* current = nullptr;  // values before the first key line have no home
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      current = nullptr;
      if (line.back() != ']') {
        ok = false;
        continue;
      }
      std::string_view path = line.substr(1, line.size() - 2);
      Node* node = root;
      bool good = true;
      while (!path.empty()) {
        size_t sep = path.find('\\');
        std::u16string name;
        if (!ReadKeyName(path.substr(0, sep), &name)) {
          good = false;
          break;
        }
        node = node->MakeChild(name, nullptr);
        path.remove_prefix(sep == std::string_view::npos ? path.size() : sep + 1);
        if (sep != std::string_view::npos && path.empty()) good = false;  // trailing separator
      }
      if (!good) {
        ok = false;
        continue;
      }
      current = node;
      continue;
    }
    if (!current || !ParseValueLine(line, current)) ok = false;
  }
  return ok;
}

std::string FormatRegistryText(const Node& root) {
  std::string out = "; velk registry 1\n";
  AppendKey(&out, root, std::string());
  return out;
}

}  // namespace velk::registry
