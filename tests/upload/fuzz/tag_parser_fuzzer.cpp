// Fuzz target of the tag parser: the input, read as UTF-16LE units, is parsed
// into a tree, which is then walked (every node's name, attributes and
// children) and freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "upload/tag_parser.h"

namespace {

std::size_t Walk(const CTagElement& root) {
  std::size_t nodes = 0;
  std::vector<const CTagElement*> pending{&root};
  while (!pending.empty()) {
    const CTagElement* e = pending.back();
    pending.pop_back();
    ++nodes;
    if (e->IsText() && e->GetChildCount() != 0) abort();
    e->GetAttribute(u"version");
    e->GetAttribute(e->GetName());
    for (std::size_t i = 0; i < e->GetChildCount(); ++i) pending.push_back(e->GetChild(i));
    if (e->GetChild(e->GetChildCount()) != nullptr) abort();
  }
  return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  CTagElement root(u"root", false);
  CTagParser parser(text, &root);
  const int result = parser.Parse();
  if (result != CTagParser::kOk && result != CTagParser::kStructureError) abort();
  Walk(root);
  return 0;
}
