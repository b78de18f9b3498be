// The least an HTTP poller on the project's HTTP library can hold: a program that does nothing
// but set libcurl up and make three GET requests to a URL, then reports its resident size from
// /proc/self/status on standard output ("<VmRSS KiB> <RssFile KiB> <RssAnon KiB>"). The daemon
// benchmark runs it against the fake forge so that the daemon's idle figure can be read against
// what the library alone costs on the same machine.
//
//   http_floor URL
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: http_floor URL\n");
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return 1;
  curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (int i = 0; i < 3; ++i) {
    if (curl_easy_perform(easy) != CURLE_OK) return 1;
  }
  std::printf("%ld %ld %ld\n", StatusKiB("VmRSS"), StatusKiB("RssFile"), StatusKiB("RssAnon"));
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return 0;
}
