// Sync benchmark: syncs catalogs of growing size from the substitute site
// with added latency per request, and compares the wall time with the ideal
// of every request spread evenly over the eight catalog workers.
//
// usage: kestrel-bench-sync [-latency MS] [-plays N,N,...] [-dir FOLDER]
//
// Every meta record is flushed to disk when written, so on a slow disk the
// first sync is bound by those flushes; -dir /dev/shm measures the network
// side alone.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "devsite/site.h"
#include "syncer/manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  int64_t requests = 0;
  int64_t bytes = 0;
  std::string phase;
};

Run SyncOnce(devsite::Site& site, syncer::Manager& manager, std::chrono::milliseconds latency,
             const fs::path& root) {
  site.SetLatency(latency);
  site.ResetStats();
  auto start = Clock::now();
  if (auto r = manager.Start(root.string()); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  std::string phase;
  while (manager.Running()) {
    if (std::getenv("BENCH_VERBOSE")) {
      auto now = manager.Snapshot().phase;
      if (now != phase) {
        std::fprintf(stderr, "  %.2fs %s\n",
                     std::chrono::duration<double>(Clock::now() - start).count(), now.c_str());
        phase = now;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(250));  // a fine stopwatch
  }
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto stats = site.GetStats();
  run.requests = stats.requests;
  run.bytes = stats.bytes;
  run.phase = manager.Snapshot().phase;
  if (std::getenv("BENCH_VERBOSE")) {
    for (const auto& [k, n] : stats.byKind)
      std::fprintf(stderr, "  %s: %lld\n", k.c_str(), (long long)n);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds latency(20);
  std::vector<int> sizes = {500, 5000};
  fs::path parent = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "-latency") {
      latency = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    } else if (arg == "-dir") {
      parent = argv[i + 1];
    } else if (arg == "-plays") {
      sizes.clear();
      std::stringstream in(argv[i + 1]);
      for (std::string n; std::getline(in, n, ',');) sizes.push_back(std::atoi(n.c_str()));
    }
  }
  fs::path base = parent / ("kestrel-bench-sync-" + std::to_string(::getpid()));
  std::printf("%8s %6s %10s %10s %12s %10s %7s\n", "plays", "pass", "wall_s", "requests", "bytes",
              "ideal_s", "ratio");
  for (int plays : sizes) {
    fs::path root = base / std::to_string(plays);
    devsite::SiteOptions options;
    options.plays = plays;
    // The client retries a refused off-site picture for 7.5 s; that fixed
    // tail would hide how the cost grows with the catalog.
    options.offsitePicture = false;
    devsite::Site site(options);
    auto origin = site.Start();
    if (!origin) {
      std::fprintf(stderr, "devsite: %s\n", origin.error().text().c_str());
      return 1;
    }
    // Warm the site's firmware digests so that the first listing pages do
    // not pay for them.
    site.WithCatalog([&](devsite::Catalog& c) {
      for (int64_t off = 0; off < c.Size(); off += 100) c.Listing(*origin, "", 100, off, false);
      return 0;
    });
    // One client and one manager serve both syncs, as in the application:
    // the repeated sync finds the connections the first one left open.
    auto client = std::make_shared<syncer::CatalogClient>(syncer::CatalogClientOptions{
        .origin = *origin, .userAgent = "KestrelPlays/bench (offline desktop)"});
    syncer::Manager manager(client, {.catalogWorkers = 8, .firmwareWorkers = 2});
    for (const char* pass : {"first", "repeat"}) {
      Run r = SyncOnce(site, manager, latency, root);
      double ideal = static_cast<double>(r.requests) * latency.count() / 1000.0 / 8.0;
      std::printf("%8d %6s %10.2f %10lld %12lld %10.2f %7.2f%s\n", plays, pass, r.seconds,
                  static_cast<long long>(r.requests), static_cast<long long>(r.bytes), ideal,
                  ideal > 0 ? r.seconds / ideal : 0.0,
                  r.phase == "done" ? "" : ("  (" + r.phase + ")").c_str());
      std::fflush(stdout);
    }
  }
  fs::remove_all(base);
  return 0;
}
