#include "service/pdf_job_settings.h"

#include <atomic>

#include "platform/win32/crt_string.h"
#include "platform/win32/utf.h"
#include "platform/xml/xml_reader.h"

namespace PdfServer {

namespace {

std::atomic<LONG> jobCounter{0};

bool Same(const std::string& a, const char* b) { return velk::StrICmp(a.c_str(), b) == 0; }

bool Flag(const std::u16string& value) {
  if (value.size() != 4) return false;
  const char16_t* t = u"true";
  for (std::size_t i = 0; i < 4; ++i) {
    char16_t c = value[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != t[i]) return false;
  }
  return true;
}

// The header and footer fields by element name; false for another name.
bool SetHeaderText(CPdfHeaderSettings& h, const std::string& element, const std::u16string& value) {
  struct Field {
    const char* name;
    std::u16string CPdfHeaderSettings::*text;
  };
  static constexpr Field kFields[] = {
      {"centertext", &CPdfHeaderSettings::centerText}, {"lefttext", &CPdfHeaderSettings::leftText},
      {"righttext", &CPdfHeaderSettings::rightText},   {"fontname", &CPdfHeaderSettings::fontName},
      {"fontsize", &CPdfHeaderSettings::fontSize},     {"spacing", &CPdfHeaderSettings::spacing},
  };
  for (const auto& f : kFields) {
    if (Same(element, f.name)) {
      h.*(f.text) = value;
      return true;
    }
  }
  if (Same(element, "showline")) {
    h.showLine = Flag(value);
    return true;
  }
  return false;
}

}  // namespace

CPdfJobSettings::CPdfJobSettings() : jobId(jobCounter.fetch_add(1) + 1) {}

void CPdfJobSettings::SetText(const std::string& element, const std::u16string& value) {
  struct Field {
    const char* name;
    std::u16string CPdfJobSettings::*text;
  };
  static constexpr Field kTexts[] = {
      {"pagesize", &CPdfJobSettings::pageSize},
      {"pagewidth", &CPdfJobSettings::pageWidth},
      {"pageheight", &CPdfJobSettings::pageHeight},
      {"marginbottom", &CPdfJobSettings::marginBottom},
      {"marginleft", &CPdfJobSettings::marginLeft},
      {"marginright", &CPdfJobSettings::marginRight},
      {"margintop", &CPdfJobSettings::marginTop},
      {"title", &CPdfJobSettings::title},
      {"orientation", &CPdfJobSettings::orientation},
      {"tocheadertext", &CPdfJobSettings::tocHeaderText},
      {"globaloptions", &CPdfJobSettings::globalOptions},
      {"bodyhtmloptions", &CPdfJobSettings::bodyOptions},
      {"coverhtmloptions", &CPdfJobSettings::coverOptions},
      {"tochtmloptions", &CPdfJobSettings::tocOptions},
      {"enckey", &CPdfJobSettings::encryptionKey},
      {"ownerpassword", &CPdfJobSettings::ownerPassword},
      {"userpassword", &CPdfJobSettings::userPassword},
      {"encryptoptions", &CPdfJobSettings::encryptionOptions},
  };
  struct FlagField {
    const char* name;
    bool CPdfJobSettings::*flag;
  };
  static constexpr FlagField kFlags[] = {
      {"outline", &CPdfJobSettings::outline},          {"ignorepdferror", &CPdfJobSettings::ignorePdfError},
      {"encextract", &CPdfJobSettings::allowExtract}, {"encprint", &CPdfJobSettings::allowPrint},
      {"encmodify", &CPdfJobSettings::allowModify},
  };
  for (const auto& f : kTexts) {
    if (Same(element, f.name)) {
      this->*(f.text) = value;
      return;
    }
  }
  for (const auto& f : kFlags) {
    if (Same(element, f.name)) {
      this->*(f.flag) = Flag(value);
      return;
    }
  }
}

bool CPdfJobSettings::ParseXml(const BYTE* bytes, LONG length) {
  auto reader = velk::XmlReader::Create(bytes, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (!reader) return false;
  bool inSetting = false, inTocList = false, inHeader = false, inFooter = false;
  std::string current;
  // True while the node before was a CDATA section of the current element:
  // the next section continues its text.
  bool cdataOpen = false;
  while (reader->Read() == velk::XmlReadResult::kNode) {
    const velk::XmlNodeType type = reader->NodeType();
    if (type != velk::XmlNodeType::kCData) cdataOpen = false;
    switch (type) {
      case velk::XmlNodeType::kElement:
      case velk::XmlNodeType::kEndElement: {
        const std::string prefix = reader->Prefix();
        const std::string name = prefix.empty() ? reader->LocalName() : prefix + ":" + reader->LocalName();
        const bool start = type == velk::XmlNodeType::kElement;
        if (start) current = name;
        if (Same(name, "setting")) inSetting = start;
        else if (Same(name, "toclist")) inTocList = start;
        else if (Same(name, "header")) inHeader = start;
        else if (Same(name, "footer")) inFooter = start;
        // An empty element <a/> has no end node: it ends where it starts.
        if (start && reader->IsEmptyElement()) {
          if (Same(name, "setting")) inSetting = false;
          else if (Same(name, "toclist")) inTocList = false;
          else if (Same(name, "header")) inHeader = false;
          else if (Same(name, "footer")) inFooter = false;
        }
        break;
      }
      case velk::XmlNodeType::kText: {
        if (!inSetting) break;
        const std::u16string value = velk::Utf8ToUtf16(reader->Value());
        if (inHeader) SetHeaderText(header, current, value);
        else if (inFooter) SetHeaderText(footer, current, value);
        else SetText(current, value);
        break;
      }
      case velk::XmlNodeType::kCData: {
        const std::u16string value = velk::Utf8ToUtf16(reader->Value());
        std::u16string* target = nullptr;
        if (inTocList) {
          if (Same(current, "toc")) {
            if (!cdataOpen) tocParts.emplace_back();
            target = &tocParts.back();
          }
        } else if (Same(current, "cover")) {
          target = &cover;
        } else if (Same(current, "body")) {
          target = &body;
        }
        if (target == nullptr) break;
        if (cdataOpen) target->append(value);
        else *target = value;
        cdataOpen = true;
        break;
      }
      default: break;
    }
  }
  return true;
}

}  // namespace PdfServer
