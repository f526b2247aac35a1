// kestrel-devsite: the substitute community site for tests and the demo.
// Prints its origin as the first line of standard output, then serves until
// it is killed.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "devsite/site.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: kestrel-devsite [-listen 127.0.0.1:0] [-plays N] [-latency MS]\n"
               "                       [-fault JSON]...\n"
               "  -fault takes one fault object, e.g.\n"
               "    '{\"pattern\":\"/files/\",\"kind\":\"status\",\"status\":429,"
               "\"retryAfter\":\"5\",\"times\":2}'\n"
               "  Faults and catalog changes can also be posted to /__control.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  devsite::Options options;
  std::vector<std::string> faults;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.starts_with("--")) arg = arg.substr(1);
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "-listen") {
      listen = value();
    } else if (arg == "-plays") {
      options.plays = std::atoi(value().c_str());
    } else if (arg == "-latency") {
      options.latency = std::chrono::milliseconds(std::atoi(value().c_str()));
    } else if (arg == "-fault") {
      faults.push_back(value());
    } else {
      Usage();
      return 2;
    }
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    Usage();
    return 2;
  }
  std::string host = listen.substr(0, colon);
  int port = std::atoi(listen.c_str() + colon + 1);

  devsite::Site site(options);
  for (const auto& f : faults) {
    auto v = base::DecodeJSON(f);
    base::Json cmd = base::Json::object();
    if (v) cmd["faults"] = base::Json::array({*v});
    if (auto r = v ? site.Control(cmd) : base::Status(base::Fail(v.error())); !r) {
      base::Logf("kestrel-devsite: bad -fault: {}", r.error().text());
      return 2;
    }
  }
  // Server threads inherit the mask, so the signals reach sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto origin = site.Start(host, port);
  if (!origin) {
    base::Logf("kestrel-devsite: {}", origin.error().text());
    return 1;
  }
  std::printf("%s\n", origin->c_str());
  std::fflush(stdout);
  base::Logf("kestrel-devsite: {} plays at {}", options.plays, *origin);

  int sig = 0;
  sigwait(&set, &sig);
  site.Stop();
  return 0;
}
