// Writes a 4 MB merged image to the simulated chip over a rate-limited link
// and compares the wall time with the physical lower bound: the compressed
// bytes at the link rate. Then installs the image as the install jobs do
// (skipping the blocks the device holds, verifying at the end) on a chip that
// takes its time to erase, program and digest, over other contents and then
// again over itself: the second install's time is compared with the first's
// and with the link-only write. Last, the install over other contents is cut
// half way through the app by a pulled cable, and the install on the
// re-plugged device is measured: the bytes it programs against the image
// size.
//
//   bench-flash-write [--app-size BYTES] [--rate BYTES_PER_S ...]
//
// Default rates: 46080 B/s (460800 baud, 10 bits a byte) and 200000 B/s
// (2 Mbit/s).
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "esp/loader.h"
#include "sim.h"

namespace {

// Counts the bytes that cross the link in both directions.
class CountingPort : public esp::Port {
 public:
  CountingPort(std::unique_ptr<esp::Port> p, int64_t& counter) : p_(std::move(p)), n_(counter) {}
  int BaudRate() const override { return p_->BaudRate(); }
  base::Status Close() override { return p_->Close(); }
  bool DTR() const override { return p_->DTR(); }
  base::Result<size_t> Read(std::span<uint8_t> b) override {
    auto r = p_->Read(b);
    if (r) n_ += static_cast<int64_t>(*r);
    return r;
  }
  base::Status ResetInputBuffer() override { return p_->ResetInputBuffer(); }
  base::Status SetBaudRate(int r) override { return p_->SetBaudRate(r); }
  base::Status SetDTR(bool l) override { return p_->SetDTR(l); }
  base::Status SetRTS(bool l) override { return p_->SetRTS(l); }
  base::Status SetReadTimeout(std::chrono::milliseconds t) override {
    return p_->SetReadTimeout(t);
  }
  base::Result<size_t> Write(std::string_view d) override {
    auto r = p_->Write(d);
    if (r) n_ += static_cast<int64_t>(*r);
    return r;
  }

 private:
  std::unique_ptr<esp::Port> p_;
  int64_t& n_;
};

// Bytes that compress about as well as firmware code.
std::string codeLike(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525 + 1013904223;
    uint32_t r = x >> 24;
    s[i] = static_cast<char>(r < 48 ? r : (i / 4) % 61 + (r & 1));
  }
  return s;
}

std::string mergedImage(size_t appSize) {
  std::string image(4 << 20, '\xFF');
  image.replace(0, 20000, codeLike(20000, 1));            // second-stage bootloader
  image.replace(0x8000, 3072, codeLike(3072, 2));         // partition table
  image.replace(0x10000, appSize, codeLike(appSize, 3));  // app
  return image;
}

size_t compressedSize(const std::string& data) {
  uLongf cap = compressBound(static_cast<uLong>(data.size()));
  std::string out(cap, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  return cap;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Session {
  std::shared_ptr<sim::Chip> chip;
  std::unique_ptr<esp::Loader> loader;
};

// A loader on `chip` with the stub running and the flash attached.
base::Result<std::unique_ptr<esp::Loader>> attach(std::shared_ptr<sim::Chip> chip, int64_t& wire) {
  auto l = std::make_unique<esp::Loader>(std::make_unique<CountingPort>(sim::OpenPort(chip), wire));
  if (auto s = l->Connect({}, 1); !s) return base::Fail(s.error());
  if (auto s = l->RunStub(); !s) return base::Fail(s.error());
  if (auto s = l->AttachFlash(8 << 20); !s) return base::Fail(s.error());
  return l;
}

// A chip with the stub running and the flash attached, at `rate`.
base::Result<Session> connect(int64_t rate, bool timed, int64_t& wire) {
  sim::ChipOptions o;
  o.timing = timed;
  o.bootWatchdog = std::chrono::milliseconds(0);
  o.rate = rate;
  auto chip = sim::Chip::Create(o);
  if (!chip) return base::Fail(chip.error());
  ASSIGN_OR_RETURN(auto l, attach(*chip, wire));
  return Session{*chip, std::move(l)};
}

// The install jobs' write: the blocks that differ, then the whole image
// verified. Returns the wall time.
base::Result<double> install(esp::Loader& l, const std::string& image) {
  auto start = std::chrono::steady_clock::now();
  if (auto s = l.WriteChanged({{0, image}}); !s) return base::Fail(s.error());
  auto md5 = l.FlashMD5(0, static_cast<uint32_t>(image.size()));
  if (!md5) return base::Fail(md5.error());
  if (*md5 != base::HexEncode(base::Md5(image))) return base::Fail("verify failed");
  return seconds(start);
}

// Installs `image` over other contents, pulls the cable `cut` bytes into the
// write, plugs the device back in and installs again. Returns (bytes the
// second install programmed, its wall time).
base::Result<std::pair<int64_t, double>> reinstallAfterCut(int64_t rate, const std::string& image,
                                                           uint32_t cut, int64_t& wire) {
  ASSIGN_OR_RETURN(Session s, connect(rate, true, wire));
  s.chip->WriteFlash(0, std::string(image.size(), '\0'));
  sim::Faults f;
  f.drop.at = sim::DropAt::kData;
  f.drop.bytes = cut;
  s.chip->SetFaults(f);
  if (s.loader->WriteChanged({{0, image}})) return base::Fail("the write was not cut");
  s.loader.reset();
  s.chip->Replug(/*holdBoot=*/true);
  ASSIGN_OR_RETURN(auto l, attach(s.chip, wire));
  int64_t before = s.chip->ProgrammedBytes();
  wire = 0;
  ASSIGN_OR_RETURN(double wall, install(*l, image));
  return std::pair{s.chip->ProgrammedBytes() - before, wall};
}

int run(int64_t rate, const std::string& image, size_t appSize) {
  // Only the link is measured: the flash takes no time and no watchdog runs.
  int64_t wire = 0;
  auto untimed = connect(rate, false, wire);
  if (!untimed) {
    std::fprintf(stderr, "connect: %s\n", untimed.error().text().c_str());
    return 1;
  }
  wire = 0;
  size_t compressed = compressedSize(image);
  auto start = std::chrono::steady_clock::now();
  auto s = untimed->loader->WriteFlash({{0, image}});
  double wall = seconds(start);
  if (!s) {
    std::fprintf(stderr, "write: %s\n", s.error().text().c_str());
    return 1;
  }
  double bound = static_cast<double>(compressed) / static_cast<double>(rate);
  std::printf(
      "rate %7lld B/s  image %zu B  compressed %zu B  wire %lld B  wall %.2f s  "
      "bound %.2f s  wall/bound %.3f\n",
      static_cast<long long>(rate), image.size(), compressed, static_cast<long long>(wire), wall,
      bound, wall / bound);

  // The same image twice on a chip that takes its time: once over other
  // contents (every block differs), once over itself.
  auto timed = connect(rate, true, wire);
  if (!timed) {
    std::fprintf(stderr, "connect: %s\n", timed.error().text().c_str());
    return 1;
  }
  timed->chip->WriteFlash(0, std::string(image.size(), '\0'));
  auto first = install(*timed->loader, image);
  auto again = first ? install(*timed->loader, image) : first;
  if (!again) {
    std::fprintf(stderr, "install: %s\n", again.error().text().c_str());
    return 1;
  }
  std::printf(
      "rate %7lld B/s  install %.2f s  again %.2f s  again/install %.3f  "
      "again/link-only write %.3f\n",
      static_cast<long long>(rate), *first, *again, *again / *first, *again / wall);

  // The cut falls half way through the app, which starts at 0x10000.
  uint32_t cut = static_cast<uint32_t>(0x10000 + (appSize / 2));
  auto after = reinstallAfterCut(rate, image, cut, wire);
  if (!after) {
    std::fprintf(stderr, "re-install: %s\n", after.error().text().c_str());
    return 1;
  }
  std::printf(
      "rate %7lld B/s  re-install after a cut at 0x%x: programmed %lld of %zu image bytes "
      "(%.3f)  wire %lld B  wall %.2f s  wall/install %.3f\n",
      static_cast<long long>(rate), cut, static_cast<long long>(after->first), image.size(),
      static_cast<double>(after->first) / static_cast<double>(image.size()),
      static_cast<long long>(wire), after->second, after->second / *first);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t appSize = 1 << 20;
  std::vector<int64_t> rates;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--app-size") {
      appSize = std::stoul(argv[i + 1]);
    } else if (a == "--rate") {
      rates.push_back(std::stoll(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: bench-flash-write [--app-size BYTES] [--rate BYTES_PER_S]...\n");
      return 2;
    }
  }
  if (appSize > (4 << 20) - 0x10000) appSize = (4 << 20) - 0x10000;
  if (rates.empty()) rates = {46080, 200000};
  std::string image = mergedImage(appSize);
  for (int64_t rate : rates) {
    if (int r = run(rate, image, appSize); r != 0) return r;
  }
  return 0;
}
