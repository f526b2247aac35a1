// kestrel-devsite: the substitute community site for tests and the demo.
// Prints its origin as the first line of standard output, then serves until
// it is killed. With -tls-ca it serves HTTPS and the file holds the test
// authority's certificate by the time the origin is printed.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "devsite/site.h"
#include "devsite_account/account_site.h"
#include "factory_site.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: kestrel-devsite [-listen 127.0.0.1:0] [-plays N] [-latency MS]\n"
               "                       [-fault JSON]... [-products SERIAL=PRODUCT;...]\n"
               "                       [-tls-ca FILE] [-hostile KINDS] [-large-app ID]...\n"
               "  -tls-ca serves HTTPS and writes the generated test CA (PEM) to FILE.\n"
               "  -large-app gives the play of site id ID an app of 7,000,000 bytes.\n"
               "  -hostile takes deep-json,endless,bad-utf8,redirect,oversize,trickle\n"
               "    (any of them, comma-separated) or a JSON object of those switches.\n"
               "  -fault takes one fault object, e.g.\n"
               "    '{\"pattern\":\"/files/\",\"kind\":\"status\",\"status\":429,"
               "\"retryAfter\":\"5\",\"times\":2}'\n"
               "  Faults and catalog changes can also be posted to /__control.\n");
}

// The command line.
struct Args {
  std::string host = "127.0.0.1";
  int port = 0;
  devsite::SiteOptions options;
  std::vector<std::string> faults;  // -fault values, one JSON object each
  std::string products;
};

// Reads the command line; false, with the usage or the reason printed, when
// it is wrong.
bool ParseArgs(int argc, char** argv, Args& args) {
  std::string listen = "127.0.0.1:0";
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
      args.options.plays = std::atoi(value().c_str());
    } else if (arg == "-latency") {
      args.options.latency = std::chrono::milliseconds(std::atoi(value().c_str()));
    } else if (arg == "-fault") {
      args.faults.push_back(value());
    } else if (arg == "-products") {
      args.products = value();
    } else if (arg == "-tls-ca") {
      args.options.tlsCAFile = value();
    } else if (arg == "-large-app") {
      args.options.largeApps.insert(std::atoll(value().c_str()));
    } else if (arg == "-hostile") {
      auto h = devsite::ParseHostile(value());
      if (!h) {
        base::Logf("kestrel-devsite: bad -hostile: {}", h.error().text());
        return false;
      }
      args.options.hostile = std::move(*h);
    } else {
      Usage();
      return false;
    }
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    Usage();
    return false;
  }
  args.host = listen.substr(0, colon);
  args.port = std::atoi(listen.c_str() + colon + 1);
  return true;
}

// The account calls, the release manifest, the device lookup and the
// factory firmware beside the catalog, and the faults of the command line.
// False, logged, on a bad value.
bool Configure(devsite::Site& site, const Args& args) {
  devsite::RegisterAccountRoutes(site.http());
  auto factoryRoutes = std::make_shared<devsite::FactoryRoutes>();
  if (auto r = devsite::ParseProducts(args.products, *factoryRoutes); !r) {
    base::Logf("kestrel-devsite: bad -products: {}", r.error().text());
    return false;
  }
  devsite::RegisterFactoryRoutes(site.http(), factoryRoutes);
  for (const auto& f : args.faults) {
    auto v = base::DecodeJSON(f);
    base::Json cmd = base::Json::object();
    if (v) cmd["faults"] = base::Json::array({*v});
    if (auto r = v ? site.Control(cmd) : base::Status(base::Fail(v.error())); !r) {
      base::Logf("kestrel-devsite: bad -fault: {}", r.error().text());
      return false;
    }
  }
  return true;
}

// Starts the site, prints its origin and serves until SIGINT or SIGTERM.
int Serve(devsite::Site& site, const Args& args) {
  // Server threads inherit the mask, so the signals reach sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto origin = site.Start(args.host, args.port);
  if (!origin) {
    base::Logf("kestrel-devsite: {}", origin.error().text());
    return 1;
  }
  std::printf("%s\n", origin->c_str());
  std::fflush(stdout);
  base::Logf("kestrel-devsite: {} plays at {}", args.options.plays, *origin);

  int sig = 0;
  sigwait(&set, &sig);
  site.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) return 2;
  devsite::Site site(args.options);
  if (!Configure(site, args)) return 2;
  return Serve(site, args);
}
