// Reads the whole 8 MB flash of the simulated chip over a rate-limited link,
// as a full backup does, and compares the wall time with the physical lower
// bound: the flash bytes at the link rate.
//
//   bench-backup-read [--size BYTES] [--rate BYTES_PER_S ...]
//
// Default rates: 46080 B/s (460800 baud, 10 bits a byte) and 200000 B/s
// (2 Mbit/s).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "esp/loader.h"
#include "sim.h"

namespace {

// Flash contents that look like an installed device: code, then erased
// flash, then data.
std::string deviceContents(size_t size) {
  std::string flash(size, '\xFF');
  uint32_t x = 7;
  for (size_t i = 0; i < size / 2; i++) {
    x = x * 1664525 + 1013904223;
    uint32_t r = x >> 24;
    flash[i] = static_cast<char>(r < 48 ? r : (i / 4) % 61 + (r & 1));
  }
  return flash;
}

int run(int64_t rate, const std::string& contents) {
  // Only the link is measured: the flash takes no time and no watchdog runs.
  sim::ChipOptions o = sim::Untimed();
  o.bootWatchdog = std::chrono::milliseconds(0);
  o.flashSize = static_cast<int64_t>(contents.size());
  o.rate = rate;
  auto chip = sim::Chip::Create(o);
  if (!chip) {
    std::fprintf(stderr, "%s\n", chip.error().text().c_str());
    return 1;
  }
  (*chip)->WriteFlash(0, contents);
  esp::Loader l(sim::OpenPort(*chip));
  for (auto step : {+[](esp::Loader& l) { return l.Connect({}, 1); },
                    +[](esp::Loader& l) { return l.RunStub(); }}) {
    if (auto s = step(l); !s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      return 1;
    }
  }
  uint32_t size = static_cast<uint32_t>(contents.size());
  auto start = std::chrono::steady_clock::now();
  auto data = l.ReadFlash(0, size);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!data) {
    std::fprintf(stderr, "read: %s\n", data.error().text().c_str());
    return 1;
  }
  if (*data != contents) {
    std::fprintf(stderr, "read: the bytes differ from the flash\n");
    return 1;
  }
  double bound = static_cast<double>(size) / static_cast<double>(rate);
  std::printf("rate %7lld B/s  read %u B  wall %.2f s  bound %.2f s  wall/bound %.3f\n",
              static_cast<long long>(rate), size, wall, bound, wall / bound);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = 8 << 20;
  std::vector<int64_t> rates;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") {
      size = std::stoul(argv[i + 1]);
    } else if (a == "--rate") {
      rates.push_back(std::stoll(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: bench-backup-read [--size BYTES] [--rate BYTES_PER_S]...\n");
      return 2;
    }
  }
  if (rates.empty()) rates = {46080, 200000};
  std::string contents = deviceContents(size);
  for (int64_t rate : rates) {
    if (int r = run(rate, contents); r != 0) return r;
  }
  return 0;
}
