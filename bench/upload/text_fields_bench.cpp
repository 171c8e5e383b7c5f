// Prints the memory Upload4.Start needs for a body of text fields: by
// default 240 MB in 8 fields of 30 MB, read through the in-memory page in
// 32 KiB pieces as the host hands them. Each run is a child process; its peak
// resident size after the body was built is compared with the peak after
// Start (the body itself, which the host would stream from the socket, is
// counted out), and the ratio to the text's size printed. With --limit N the
// upload's MaxTextBytes is set to N MiB first (the default limit refuses a
// body like this one, which the last line shows).
//
//   text_fields_bench [--mb N] [--fields N] [--limit MiB]
//
// No test: figures only.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/asp/memory_intrinsics.h"
#include "platform/com/dispatch_driver.h"
#include "upload/upload4.h"

namespace {

long PeakKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long CurrentKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

const std::string kBoundary = "----velkTextBench42";

std::string Body(std::size_t totalBytes, int fields) {
  std::string body;
  body.reserve(totalBytes + 256 * static_cast<std::size_t>(fields));
  const std::size_t each = totalBytes / static_cast<std::size_t>(fields);
  for (int i = 0; i < fields; ++i) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"t" + std::to_string(i) + "\"\r\n\r\n";
    for (std::size_t k = 0; k < each; ++k) body.push_back(static_cast<char>('a' + (k * 7 + k / 97) % 26));
    body += "\r\n";
  }
  body += "--" + kBoundary + "--\r\n";
  return body;
}

// One run in this (child) process; prints its line.
int Run(std::size_t totalBytes, int fields, long limitMib) {
  std::string folder = (std::filesystem::temp_directory_path() / "velk-text-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 2;
  velk::asp::MemoryPage page;
  page.SetMethod("POST");
  page.AddHeader("Content-Type", "multipart/form-data; boundary=" + kBoundary);
  page.SetBody(Body(totalBytes, fields), 32768);
  velk::ComPtr<velk::ComObject<CUpload>> upload;
  if (velk::NewObject<CUpload>(&upload) != S_OK) return 2;
  velk::ComPtr<::IScriptingContext> context = page.Context();
  if (upload->OnStartPage(context.get()) != S_OK) return 2;
  velk::DispatchDriver driver(static_cast<IDispatch*>(upload.get()));
  if (limitMib > 0) driver.Put(u"MaxTextBytes", velk::Variant(static_cast<std::int32_t>(limitMib << 20)));
  const long before = CurrentKb();
  const long peakBefore = PeakKb();
  const std::u16string wide(folder.begin(), folder.end());
  velk::DispatchResult r = driver.Call(u"Start", {velk::Variant(std::u16string_view(wide))});
  const long peak = PeakKb();
  const long grown = peak - std::max(before, peakBefore);
  std::printf("%zu MB of text in %d fields%s: Start %s; peak grew by %ld MB = %.2fx the text\n", totalBytes / 1000000,
              fields, limitMib > 0 ? (" (MaxTextBytes " + std::to_string(limitMib) + " MiB)").c_str() : "",
              r.ok() ? "took it" : "refused it", grown / 1024, grown * 1024.0 / static_cast<double>(totalBytes));
  upload->OnEndPage();
  page.EndPage();
  std::filesystem::remove_all(folder);
  std::fflush(stdout);  // the child ends with _exit
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 240;
  int fields = 8;
  long limit = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--fields") == 0) fields = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--limit") == 0) limit = std::atol(argv[i + 1]);
  }
  for (long runLimit : {limit > 0 ? limit : 256L, 0L}) {
    const pid_t child = fork();
    if (child == 0) _exit(Run(mb * 1000000, fields, runLimit));
    int status = 0;
    waitpid(child, &status, 0);
  }
  return 0;
}
