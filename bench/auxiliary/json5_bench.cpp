// Reads and writes a JSON5 document of about 20 MB (made here: objects with
// unquoted and quoted names, single- and double-quoted strings with escapes,
// integers, reals, hex numbers, comments and trailing commas) with our
// reader and writer, then times node's json5 (parse, stringify) and Python's
// json5 (loads, dumps) on the same file, and prints seconds, MB/s and the
// ratios. Best of three runs each. Python's json5 reads about 0.1 MB/s, so it
// runs once, on a 2 MB document of the same kind, and is compared by MB/s.
// Goal: reading at least 5x node's json5.
//
// usage: json5_bench [megabytes [ours]]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "auxiliary/json/json_reader.h"
#include "auxiliary/json/json_writer.h"
#include "platform/win32/utf.h"

namespace {

std::string MakeDocument(std::size_t bytes) {
  std::mt19937 random(20261214);
  std::string out = "// generated for the JSON5 bench\n{\n  items: [\n";
  for (int i = 0; out.size() < bytes; ++i) {
    out += "    {id: " + std::to_string(i) + ", \"name\": 'item \\'" + std::to_string(random() % 100000) +
           "\\'', \"title\": \"Title \\u00e9 " + std::to_string(random()) + "\\n\", price: " +
           std::to_string(random() % 100000 / 100.0) + ", ratio: ." + std::to_string(random() % 1000) +
           ", flags: [true, false, null, 0x" + std::to_string(random() % 9000 + 1000) + ",], /* note */ tags: ['a', "
           "'bb', \"ccc\"], nested: {depth: {level: " + std::to_string(i % 7) + ", big: " +
           std::to_string(random() * 1000000ull) + ", }}, },\n";
  }
  return out + "  ],\n}\n";
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of some runs of a peer script that prints "read write" seconds.
bool Peer(const std::string& command, double* read, double* write, int runs = 3) {
  *read = *write = 1e30;
  for (int run = 0; run < runs; ++run) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    double r = 0, w = 0;
    const int got = std::fscanf(pipe, "%lf %lf", &r, &w);
    if (::pclose(pipe) != 0 || got != 2) return false;
    *read = std::min(*read, r);
    *write = std::min(*write, w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const std::string document = MakeDocument(megabytes * 1000 * 1000);
  const std::string file = "/tmp/json5_bench_" + std::to_string(::getpid()) + ".json5";
  std::ofstream(file, std::ios::binary) << document;
  const double mb = static_cast<double>(document.size()) / 1e6;
  std::printf("document: %.1f MB (%s)\n", mb, file.c_str());

  const std::u16string text = velk::Utf8ToUtf16(document);
  double ourRead = 1e30, ourWrite = 1e30;
  std::size_t written = 0;
  for (int run = 0; run < 3; ++run) {
    json5_parser::Value value;
    auto start = std::chrono::steady_clock::now();
    const char* reason = nullptr;
    if (!json5_parser::ParseValue(text, value, &reason)) {
      std::fprintf(stderr, "our reader refused the document: %s\n", reason);
      return 1;
    }
    ourRead = std::min(ourRead, Seconds(start));
    start = std::chrono::steady_clock::now();
    written = json5_parser::FormatValue(value, 0).size();
    ourWrite = std::min(ourWrite, Seconds(start));
  }

  const std::string node =
      "NODE_PATH=/usr/share/nodejs node -e \"const J=require('json5');const t=require('fs').readFileSync('" + file +
      "','utf8');let s=process.hrtime.bigint();const v=J.parse(t);const r=Number(process.hrtime.bigint()-s)/1e9;"
      "s=process.hrtime.bigint();J.stringify(v);const w=Number(process.hrtime.bigint()-s)/1e9;"
      "console.log(r+' '+w)\"";
  const std::string small = "/tmp/json5_bench_small_" + std::to_string(::getpid()) + ".json5";
  const std::string smallDocument = MakeDocument(2 * 1000 * 1000);
  std::ofstream(small, std::ios::binary) << smallDocument;
  const double smallMb = static_cast<double>(smallDocument.size()) / 1e6;
  const std::string python =
      "/usr/bin/python3 -c \"import json5,time;t=open('" + small +
      "',encoding='utf-8').read();s=time.perf_counter();v=json5.loads(t);r=time.perf_counter()-s;"
      "s=time.perf_counter();json5.dumps(v);print(r,time.perf_counter()-s)\"";
  double nodeRead = 0, nodeWrite = 0, pyRead = 0, pyWrite = 0;
  const bool peers = argc <= 2;  // a second argument: our figures only (for profiling)
  const bool haveNode = peers && Peer(node, &nodeRead, &nodeWrite);
  const bool havePython = peers && Peer(python, &pyRead, &pyWrite, 1);
  std::remove(small.c_str());
  // Python's figures as seconds for the whole document, from its MB/s.
  pyRead *= mb / smallMb;
  pyWrite *= mb / smallMb;

  std::printf("%-22s %9s %9s %9s %9s\n", "", "read s", "read MB/s", "write s", "write MB/s");
  std::printf("%-22s %9.3f %9.1f %9.3f %9.1f  (%zu characters written)\n", "ours", ourRead,
              mb / ourRead, ourWrite, mb / ourWrite, written);
  if (haveNode)
    std::printf("%-22s %9.3f %9.1f %9.3f %9.1f\n", "node json5", nodeRead, mb / nodeRead, nodeWrite,
                mb / nodeWrite);
  if (havePython)
    std::printf("%-22s %9.3f %9.1f %9.3f %9.1f  (measured on %.1f MB, scaled)\n", "python json5", pyRead, mb / pyRead,
                pyWrite, mb / pyWrite, smallMb);
  if (haveNode)
    std::printf("read: %.1fx node's json5 (goal: 5x); write: %.1fx\n", nodeRead / ourRead, nodeWrite / ourWrite);
  if (havePython)
    std::printf("read: %.1fx Python's json5; write: %.1fx\n", pyRead / ourRead, pyWrite / ourWrite);
  std::remove(file.c_str());
  return 0;
}
