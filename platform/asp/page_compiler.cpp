#include "platform/asp/page_compiler.h"

#include <cctype>

#include "platform/asp/text_codec.h"

namespace velk::asp {
namespace {

int CountLines(std::string_view s) {
  int n = 0;
  for (char c : s)
    if (c == '\n') ++n;
  return n;
}

// Case-insensitive search for an ASCII needle.
std::size_t FindNoCase(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (EqualsNoCase(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// The next include directive from `from`: "<!--", blanks allowed, then
// "#include" (any case). Its start, with *attributes set past "#include";
// npos when there is none.
std::size_t FindInclude(std::string_view text, std::size_t from, std::size_t* attributes) {
  constexpr std::string_view kKeyword = "#include";
  for (std::size_t at = text.find("<!--", from); at != std::string_view::npos; at = text.find("<!--", at + 4)) {
    std::size_t k = at + 4;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) ++k;
    if (EqualsNoCase(text.substr(k, kKeyword.size()), kKeyword)) {
      *attributes = k + kKeyword.size();
      return at;
    }
  }
  return std::string_view::npos;
}

// Attributes of a directive or include: name=value, name="value", name='value'.
std::vector<std::pair<std::string, std::string>> ParseAttributes(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  while (true) {
    skipSpace();
    if (i >= s.size()) break;
    std::size_t nameStart = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '=') ++i;
    std::string name = ToUpperAscii(s.substr(nameStart, i - nameStart));
    skipSpace();
    std::string value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      skipSpace();
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        char q = s[i++];
        std::size_t vs = i;
        while (i < s.size() && s[i] != q) ++i;
        value = std::string(s.substr(vs, i - vs));
        if (i < s.size()) ++i;
      } else {
        std::size_t vs = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        value = std::string(s.substr(vs, i - vs));
      }
    }
    if (name.empty()) {
      ++i;
      continue;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string DirectoryOf(const std::string& sitePath) {
  std::size_t slash = sitePath.rfind('/');
  return slash == std::string::npos ? std::string("/") : sitePath.substr(0, slash + 1);
}

class Compiler {
 public:
  Compiler(const PageLoader& load, CompiledPage& page, CompileError& error)
      : load_(load), page_(page), error_(error) {}

  bool CompileFile(const std::string& sitePath, int depth, bool isMain) {
    std::string text;
    if (!load_(sitePath, text)) return Fail(sitePath, 0, "The include file '" + sitePath + "' was not found.");
    int fileIndex = static_cast<int>(page_.files.size());
    page_.files.push_back(sitePath);
    return CompileText(text, fileIndex, depth, isMain);
  }

  bool Fail(const std::string& file, int line, std::string message) {
    error_.file = file;
    error_.line = line;
    error_.message = std::move(message);
    return false;
  }

 private:
  bool CompileText(std::string_view text, int fileIndex, int depth, bool isMain) {
    const std::string file = page_.files[fileIndex];  // a copy: includes grow the list
    std::size_t pos = 0;
    int line = 1;
    bool first = true;
    while (pos < text.size()) {
      std::size_t open = text.find("<%", pos);
      std::size_t bodyAt = 0;
      std::string language;
      std::size_t script = FindServerScript(text, pos, &bodyAt, &language);
      if (script != std::string_view::npos && (open == std::string_view::npos || script < open)) {
        // <script runat="server">: code of the page, never sent to the browser.
        if (!EmitText(text.substr(pos, script - pos), fileIndex, line, depth)) return false;
        line += CountLines(text.substr(pos, script - pos));
        if (!IsJScript(language)) {
          return Fail(file, line, "The scripting language '" + language + "' is not supported; pages run JScript.");
        }
        std::size_t close = FindNoCase(text, "</script>", bodyAt);
        if (close == std::string_view::npos) return Fail(file, line, "The script block is missing its closing '</script>'.");
        line += CountLines(text.substr(script, bodyAt - script));
        std::string_view body = text.substr(bodyAt, close - bodyAt);
        StartSegment({fileIndex, line});
        Append(body, {fileIndex, line});
        Append("\n", {fileIndex, line + CountLines(body)});
        line += CountLines(body);
        pos = close + 9;
        first = false;
        continue;
      }
      std::size_t stop = open == std::string_view::npos ? text.size() : open;
      if (!EmitText(text.substr(pos, stop - pos), fileIndex, line, depth)) return false;
      line += CountLines(text.substr(pos, stop - pos));
      if (open == std::string_view::npos) break;
      std::size_t close = text.find("%>", open + 2);
      if (close == std::string_view::npos) return Fail(file, line, "The script block is missing its closing '%>'.");
      std::string_view body = text.substr(open + 2, close - open - 2);
      bool leadingOnly = first && isMain && IsBlank(text.substr(0, open));
      if (!body.empty() && body[0] == '@') {
        if (!leadingOnly) {
          // Only the first block of the page may carry the directive; elsewhere it is an error.
          return Fail(file, line, "The @ command must be the first command within the page.");
        }
        if (!ApplyDirective(body.substr(1), file, line)) return false;
      } else if (!body.empty() && body[0] == '=') {
        StartSegment({fileIndex, line});
        Append(std::string(kWriteFunction) + "(", {fileIndex, line});
        Append(body.substr(1), {fileIndex, line});
        int endLine = line + CountLines(body);
        Append("\n);", {fileIndex, endLine});
      } else {
        StartSegment({fileIndex, line});
        Append(body, {fileIndex, line});
        Append("\n", {fileIndex, line + CountLines(body)});
      }
      line += CountLines(body);
      pos = close + 2;
      first = false;
    }
    return true;
  }

  static bool IsJScript(const std::string& language) {
    std::string lang = ToLowerAscii(language);
    return lang.empty() || lang == "jscript" || lang == "javascript" || lang == "ecmascript";
  }

  // The next <script ... runat="server" ...> from `from`: its start, with
  // *body set past its '>' and *language its language attribute; npos when
  // there is none (scripts for the browser stay page text).
  static std::size_t FindServerScript(std::string_view text, std::size_t from, std::size_t* body, std::string* language) {
    for (std::size_t at = FindNoCase(text, "<script", from); at != std::string_view::npos;
         at = FindNoCase(text, "<script", at + 7)) {
      std::size_t end = text.find('>', at + 7);
      if (end == std::string_view::npos) return std::string_view::npos;
      bool server = false;
      language->clear();
      for (auto& [name, value] : ParseAttributes(text.substr(at + 7, end - at - 7))) {
        if (name == "RUNAT") server = EqualsNoCase(value, "server");
        else if (name == "LANGUAGE") *language = value;
      }
      if (server) {
        *body = end + 1;
        return at;
      }
    }
    return std::string_view::npos;
  }

  static bool IsBlank(std::string_view s) {
    for (char c : s)
      if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
  }

  bool ApplyDirective(std::string_view body, const std::string& file, int line) {
    for (auto& [name, value] : ParseAttributes(body)) {
      if (name == "LANGUAGE") {
        if (value.empty() || !IsJScript(value)) {
          return Fail(file, line, "The scripting language '" + value + "' is not supported; pages run JScript.");
        }
        page_.language = value;
      } else if (name == "CODEPAGE") {
        int cp = 0;
        for (char c : value) {
          if (c < '0' || c > '9' || cp > 100000) return Fail(file, line, "Invalid CodePage '" + value + "'.");
          cp = cp * 10 + (c - '0');
        }
        if (!IsSupportedCodePage(cp)) return Fail(file, line, "The code page " + value + " is not supported.");
        page_.codePage = cp;
      }
      // Other attributes (EnableSessionState, LCID, Transaction) have no effect here.
    }
    return true;
  }

  // Literal text with its include directives expanded in place.
  bool EmitText(std::string_view text, int fileIndex, int line, int depth) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t attributes = 0;
      std::size_t inc = FindInclude(text, pos, &attributes);
      std::size_t stop = inc == std::string_view::npos ? text.size() : inc;
      EmitLiteral(text.substr(pos, stop - pos), {fileIndex, line});
      line += CountLines(text.substr(pos, stop - pos));
      if (inc == std::string_view::npos) break;
      const std::string file = page_.files[fileIndex];
      std::size_t end = text.find("-->", attributes);
      if (end == std::string_view::npos) return Fail(file, line, "The include directive is missing its closing '-->'.");
      std::string target;
      bool isVirtual = false;
      for (auto& [name, value] : ParseAttributes(text.substr(attributes, end - attributes))) {
        if (name == "FILE") {
          target = value;
        } else if (name == "VIRTUAL") {
          target = value;
          isVirtual = true;
        }
      }
      if (target.empty()) return Fail(file, line, "The include directive needs a file or virtual attribute.");
      for (char& c : target)
        if (c == '\\') c = '/';
      std::string joined = (isVirtual || target[0] == '/') ? (target[0] == '/' ? target : "/" + target)
                                                            : DirectoryOf(file) + target;
      std::string sitePath;
      if (!NormalizeSitePath(joined, sitePath)) {
        return Fail(file, line, "The include file '" + target + "' lies outside the site.");
      }
      if (depth + 1 > kMaxIncludeDepth) return Fail(file, line, "Includes are nested too deeply (or include themselves).");
      std::string text2;
      if (!load_(sitePath, text2)) return Fail(file, line, "The include file '" + target + "' was not found.");
      int childIndex = static_cast<int>(page_.files.size());
      page_.files.push_back(sitePath);
      if (!CompileText(text2, childIndex, depth + 1, false)) return false;
      line += CountLines(text.substr(inc, end + 3 - inc));
      pos = end + 3;
    }
    return true;
  }

  void EmitLiteral(std::string_view text, SourcePosition at) {
    if (text.empty()) return;
    StartSegment(at);
    std::string call = std::string(kWriteLiteralFunction) + "(" + std::to_string(page_.literals.size()) + ");";
    page_.literals.emplace_back(text);
    Append(call, at);
  }

  // Each segment starts on a script line of its own, mapped to where it starts.
  void StartSegment(SourcePosition at) {
    if (page_.script.empty() || page_.script.back() == '\n') {
      if (page_.lines.empty()) {
        page_.lines.push_back(at);
      } else {
        page_.lines.back() = at;
      }
      return;
    }
    page_.script.push_back('\n');
    page_.lines.push_back(at);
  }

  void Append(std::string_view code, SourcePosition at) {
    if (page_.lines.empty()) page_.lines.push_back(at);
    for (char c : code) {
      page_.script.push_back(c);
      if (c == '\n') {
        ++at.line;
        page_.lines.push_back(at);
      }
    }
  }

  const PageLoader& load_;
  CompiledPage& page_;
  CompileError& error_;
};

}  // namespace

SourcePosition CompiledPage::Map(int scriptLine) const {
  if (lines.empty()) return {};
  if (scriptLine < 1) scriptLine = 1;
  if (static_cast<std::size_t>(scriptLine) > lines.size()) return lines.back();
  return lines[scriptLine - 1];
}

bool NormalizeSitePath(const std::string& path, std::string& out) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (char c : path)
    if (c == '\0' || c == '\\') return false;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = slash + 1;
  }
  out.clear();
  for (auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  return true;
}

bool CompilePage(const std::string& sitePath, const PageLoader& load, CompiledPage& page, CompileError& error) {
  page = CompiledPage{};
  error = CompileError{};
  Compiler compiler(load, page, error);
  return compiler.CompileFile(sitePath, 0, true);
}

}  // namespace velk::asp
