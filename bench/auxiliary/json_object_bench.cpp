// JsonObject.FromString (VELK.JSON) on an object of many members, beside
// node's json5 (Debian's node-json5) parsing the same text: median of three
// alternating pairs, seconds and their ratio. Also: how long a small
// FromString on another thread waits while the big one runs (nothing is
// shared between the two reads).
// Goal: 200,000 members in well under a second (0.5 s).
//
// usage: json_object_bench [members [ours]]   (a second argument: our figures only)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auxiliary/json/json_object.h"
#include "platform/com/object.h"
#include "platform/com/ptr.h"
#include "platform/win32/utf.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string MakeObject(int members) {
  std::string out = "{";
  for (int i = 0; i < members; ++i)
    out += "m" + std::to_string(i) + ": " + (i % 3 == 0 ? "'v" + std::to_string(i) + "'" : std::to_string(i)) + ",";
  return out + "}";
}

// One FromString: seconds, or a negative number when it failed.
double OursOnce(const std::u16string& text) {
  velk::ComPtr<velk::ComObject<CJsonObject>> json;
  if (FAILED(velk::NewObject<CJsonObject>(&json))) return -1;
  const velk::Bstr bstr{std::u16string_view(text)};
  VARIANT tree;
  VariantInit(&tree);
  const auto start = std::chrono::steady_clock::now();
  const HRESULT hr = json->FromString(bstr.get(), &tree);
  const double seconds = Seconds(start);
  VariantClear(&tree);
  return SUCCEEDED(hr) ? seconds : -1;
}

double NodeOnce(const std::string& file) {
  const std::string command =
      "NODE_PATH=/usr/share/nodejs node -e \"const J=require('json5');const t=require('fs').readFileSync('" + file +
      "','utf8');const s=process.hrtime.bigint();J.parse(t);console.log(Number(process.hrtime.bigint()-s)/1e9)\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double seconds = -1;
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
  if (::pclose(pipe) != 0) return -1;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int members = argc > 1 ? std::atoi(argv[1]) : 200000;
  const std::string document = MakeObject(members);
  const std::string file = "/tmp/json_object_bench_" + std::to_string(::getpid()) + ".json5";
  std::ofstream(file, std::ios::binary) << document;
  const std::u16string text = velk::Utf8ToUtf16(document);
  std::printf("object of %d members, %.1f MB\n", members, static_cast<double>(document.size()) / 1e6);

  std::vector<double> ours, node;
  for (int pair = 0; pair < 3; ++pair) {
    ours.push_back(OursOnce(text));
    node.push_back(argc > 2 ? -1 : NodeOnce(file));
  }
  std::remove(file.c_str());
  if (*std::min_element(ours.begin(), ours.end()) < 0) {
    std::fprintf(stderr, "FromString refused the object\n");
    return 1;
  }
  const double oursMedian = Median(ours);
  std::printf("VELK.JSON.FromString  %8.3f s (median of 3)\n", oursMedian);
  const bool haveNode = *std::min_element(node.begin(), node.end()) >= 0;
  if (haveNode) {
    const double nodeMedian = Median(node);
    std::printf("node json5 parse      %8.3f s (median of 3)\n", nodeMedian);
    std::printf("ratio: %.2fx node's speed (node's time over ours)\n", nodeMedian / oursMedian);
  } else {
    std::printf("node json5: not available\n");
  }
  std::printf("goal: under 0.5 s: %.3f s%s\n", oursMedian, oursMedian < 0.5 ? "" : "  not met");

  // A small request on another thread while the big one runs: its longest
  // wait.
  const std::u16string small = u"{a: 1, b: [1, 2, 3]}";
  std::atomic<bool> done{false};
  double longest = 0;
  std::thread other([&] {
    while (!done.load()) longest = std::max(longest, OursOnce(small));
  });
  OursOnce(text);
  done = true;
  other.join();
  std::printf("a small FromString meanwhile waited at most %.3f s\n", longest);
  return 0;
}
