// Local API benchmark: the real application started headless over a
// library of 5000 plays, measured the way the page uses it.
//
//   pollers       20 clients poll "/api/state" every 700 ms, each on its own
//                 kept-alive connection (target: p99 under 5 ms)
//   back to back  one kept-alive connection asks again as soon as an answer
//                 is in (target: median under 2 ms; Nagle's algorithm
//                 against delayed acknowledgements shows as ~40 ms here)
//   catalog       "/api/catalog" of the 5000 plays, served from the cache
//                 (target: median under 20 ms)
//
// usage: kestrel-bench-api [-seconds N]   (build/bin/kestrel-bench-api)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "library/library.h"
#include "support/app.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A kept-alive HTTP/1.1 connection that sends one GET at a time.
class Conn {
 public:
  Conn(int port, std::string token) : port_(port), token_(std::move(token)) {
    host_ = "127.0.0.1:" + std::to_string(port);
    Connect();
  }
  ~Conn() { ::close(fd_); }

  // Times the listener closed a kept-alive connection, which costs the
  // client a new one, as it costs a browser.
  static inline std::atomic<int> reconnects = 0;

  // Sends the request and reads its whole answer; returns the time taken.
  double Get(const std::string& path) {
    std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nX-Plays-Token: " + token_ + "\r\n\r\n";
    auto start = Clock::now();
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) Die("send");
    std::string in;
    size_t need = std::string::npos;
    char buf[65536];
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0 && in.empty()) {
        reconnects++;
        ::close(fd_);
        Connect();
        return Get(path);
      }
      if (n <= 0) Die("recv");
      in.append(buf, static_cast<size_t>(n));
      auto head = in.find("\r\n\r\n");
      if (need == std::string::npos && head != std::string::npos) {
        if (in.compare(0, 12, "HTTP/1.1 200") != 0) Die(in.substr(0, in.find("\r\n")).c_str());
        auto cl = in.find("Content-Length: ");
        need = head + 4 + std::stoul(in.substr(cl + 16));
      }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  void Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "request failed: %s\n", what);
    std::exit(1);
  }
  int fd_ = -1;
  int port_;
  std::string host_, token_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void Print(const char* name, const std::vector<double>& ms, double target, const char* which,
           double figure) {
  std::printf("%-14s n=%-5zu median %7.3f ms  p99 %7.3f ms  max %7.3f ms  %s/target %.2f\n", name,
              ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0), which,
              figure / target);
}

library::Index Plays(int n) {
  library::Index idx;
  idx.origin = "https://site.example";
  idx.complete = true;
  idx.categories.push_back({"games", "*", {"游戏", "Games"}, n});
  for (int i = 0; i < n; i++) {
    library::Play p;
    p.id = i + 1;
    p.slug = "play-" + std::to_string(i + 1);
    p.title = {"玩法 " + std::to_string(i), "Play " + std::to_string(i)};
    p.description = {"一个小游戏，适合所有人。", "A small game for everyone, with a few words."};
    p.category = "games";
    p.tags = {"arcade", "classic"};
    p.supportedDevices = {"kestrel"};
    p.author = {"maker-" + std::to_string(i % 97), "", false};
    p.publishedAt = "2025-01-01T00:00:00Z";
    p.updatedAt = "2025-06-01T00:00:00Z";
    p.downloads = i * 7;
    p.hearts = i % 300;
    p.thumb = "plays/" + p.slug + "/thumb.png";
    p.firmware = {1 << 20, std::string(64, 'a'), "esp-merged-0x0"};
    p.downloadable = true;
    idx.plays.push_back(std::move(p));
  }
  return idx;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-seconds") seconds = std::atoi(argv[i + 1]);
  }
  // The application beside this binary, unless KESTREL_BIN names another.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  ::setenv("KESTREL_BIN", self.c_str(), 0);
  testsupport::TempDir dir;
  std::string lib = dir / "lib";
  if (auto r = library::Library{lib}.SaveIndex(Plays(5000)); !r) {
    std::fprintf(stderr, "index: %s\n", r.error().text().c_str());
    return 1;
  }
  base::Json settings = base::Json::object();
  settings["libraryDir"] = lib;
  std::filesystem::create_directories(dir / "state");
  if (!base::WriteJSONAtomic(dir / "state/settings.json", settings)) return 1;
  testsupport::RunningApp app(dir / "state");
  int port = std::stoi(app.url().substr(17));

  // Back to back on one connection.
  std::vector<double> b2b;
  {
    Conn c(port, app.token());
    for (int i = 0; i < 500; i++) b2b.push_back(c.Get("/api/state"));
  }

  // The catalog, first loaded once, then from the cache.
  std::vector<double> catalog;
  {
    Conn c(port, app.token());
    c.Get("/api/catalog");
    for (int i = 0; i < 30; i++) catalog.push_back(c.Get("/api/catalog"));
  }

  // Twenty pollers, staggered across the interval as pages would be.
  std::mutex mu;
  std::vector<double> polls;
  std::vector<std::thread> pollers;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < 20; i++) {
    pollers.emplace_back([&, i] {
      Conn c(port, app.token());
      std::this_thread::sleep_for(35ms * i);
      auto next = Clock::now();
      while (Clock::now() < end) {
        double ms = c.Get("/api/state");
        {
          std::lock_guard lock(mu);
          polls.push_back(ms);
        }
        next += 700ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (auto& t : pollers) t.join();

  Print("pollers", polls, 5, "p99", Percentile(polls, 0.99));
  Print("back to back", b2b, 2, "median", Percentile(b2b, 0.5));
  Print("catalog 5000", catalog, 20, "median", Percentile(catalog, 0.5));
  std::printf("kept-alive connections closed by the listener: %d\n", Conn::reconnects.load());
  return 0;
}
