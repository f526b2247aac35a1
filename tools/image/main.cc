// kestrel-image: inspects firmware files the way the application does, and
// makes valid ESP32-C3 files for tests and play authors. See README.md.
#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "firmware/firmware.h"
#include "image/imagegen.h"

namespace {

constexpr char kUsage[] = R"(usage:
  kestrel-image inspect FILE [--no-id-vault] [--no-relocator-v2] [--sha256 HEX]
  kestrel-image make bootloader OUT [--length N]
  kestrel-image make app OUT --length N [--no-hash] [--seed N] [--chip N]
  kestrel-image make table OUT --layout L [--unsealed | --bad-md5]
  kestrel-image make identity OUT [--key K=V]... [--blank | --corrupt]
  kestrel-image make play OUT --layout L [--app-length N] [--no-hash] [--empty A,B]
                          [--unsealed | --bad-md5] [--size N]
  kestrel-image make factory DIR --variant V [--version X] [--app-length N]
  kestrel-image make builtin DIR
)";

int usage(std::string_view why = "") {
  if (!why.empty()) fmt::print(stderr, "kestrel-image: {}\n", why);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

base::Json partitionJson(const firmware::Partition& p) {
  return {{"index", p.index},   {"label", p.label}, {"type", p.typ},   {"subtype", p.subtype},
          {"offset", p.offset}, {"size", p.size},   {"flags", p.flags}};
}

base::Json tableJson(const std::optional<std::vector<firmware::Partition>>& t) {
  if (!t) return nullptr;
  base::Json list = base::Json::array();
  for (const auto& p : *t) list.push_back(partitionJson(p));
  return list;
}

base::Json failureJson(const base::Error& e) {
  base::Code fit = firmware::FitCodeOf(e);
  return {{"kind", fit.empty() ? "other" : fit.name()}, {"detail", e.text()}};
}

int inspect(const std::vector<std::string>& args) {
  std::string path, sha;
  bool vault = true, relocator = true;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--no-id-vault") {
      vault = false;
    } else if (args[i] == "--no-relocator-v2") {
      relocator = false;
    } else if (args[i] == "--sha256" && i + 1 < args.size()) {
      sha = args[++i];
    } else if (path.empty() && !args[i].starts_with("--")) {
      path = args[i];
    } else {
      return usage("unexpected argument " + args[i]);
    }
  }
  if (path.empty()) return usage("inspect needs a FILE");
  auto data = base::ReadFile(path);
  if (!data) {
    fmt::print(stderr, "kestrel-image: {}\n", data.error().text());
    return 1;
  }
  base::Json out = {
      {"file", path}, {"size", data->size()}, {"sha256", base::HexEncode(base::Sha256(*data))}};
  if (auto st = firmware::CheckHeader(*data); st) {
    out["header"] = {{"ok", true}};
  } else {
    out["header"] = {{"ok", false}, {"error", st.error().text()}};
  }
  auto table = firmware::ParseTable(*data);
  out["partitions"] = tableJson(table);
  std::optional<firmware::Partition> primary;
  if (table) primary = firmware::FindPrimaryApp(*table);
  out["primaryApp"] = primary ? partitionJson(*primary) : base::Json(nullptr);
  if (data->size() == firmware::kIdentitySize) {
    auto id = firmware::ReadCardID(*data);
    out["identity"] = id ? base::Json(*id) : base::Json(nullptr);
  }
  if (auto w = firmware::InspectRecoveryWithCaps(*data, sha, vault, relocator)) {
    out["wireless"] = {{"appOffset", w->appOffset},
                       {"appLength", w->appLength},
                       {"hasTable", w->hasTable},
                       {"sha256", w->sha256},
                       {"vaultIdentity", w->vaultIdentity}};
  } else {
    out["wireless"] = failureJson(w.error());
  }
  if (auto plan = firmware::BuildUSBPlan(*data)) {
    base::Json segs = base::Json::array();
    for (const auto& s : plan->segments) {
      segs.push_back({{"offset", s.offset}, {"length", s.data.size()}});
    }
    // The rewritten table, read back the way the device will see it.
    std::string flash(firmware::kTableOffset, '\xff');
    flash += plan->segments.front().data;
    out["usbPlan"] = {{"segments", segs},
                      {"vaultIdentity", plan->vaultIdentity},
                      {"appSize", plan->appSize},
                      {"table", tableJson(firmware::ParseTable(flash))}};
  } else {
    out["usbPlan"] = nullptr;
  }
  fmt::print("{}\n", base::EncodeJSON(out, 2));
  return 0;
}

// Options of a make subcommand: flags and "--name value" pairs.
struct Opts {
  std::string out;
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;

  bool has(const std::string& f) const { return flags.contains(f); }
  std::string get(const std::string& k, std::string fallback = "") const {
    auto it = values.find(k);
    return it == values.end() ? fallback : it->second.back();
  }
};

const std::set<std::string> kValueOptions = {"--length",  "--seed",      "--chip", "--layout",
                                             "--key",     "--empty",     "--size", "--variant",
                                             "--version", "--app-length"};

base::Result<Opts> parseOpts(const std::vector<std::string>& args) {
  Opts o;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (kValueOptions.contains(a)) {
      if (i + 1 >= args.size()) return base::Fail(a + " needs a value");
      o.values[a].push_back(args[++i]);
    } else if (a.starts_with("--")) {
      o.flags.insert(a);
    } else if (o.out.empty()) {
      o.out = a;
    } else {
      return base::Fail("unexpected argument " + a);
    }
  }
  if (o.out.empty()) return base::Fail("missing output path");
  return o;
}

base::Result<int64_t> number(const std::string& s) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(s, &used, 0);
    if (used == s.size()) return v;
  } catch (const std::exception&) {
  }
  return base::Fail("invalid number \"" + s + "\"");
}

imagegen::Seal sealOf(const Opts& o) {
  if (o.has("--unsealed")) return imagegen::Seal::kUnsealed;
  if (o.has("--bad-md5")) return imagegen::Seal::kBadMD5;
  return imagegen::Seal::kSealed;
}

base::Status writeFactory(const std::string& dir, const std::string& variant,
                          const imagegen::FactoryOptions& fo, bool manifest) {
  auto files = imagegen::FactorySet(variant, fo);
  if (!files) return base::Fail(files.error());
  for (const auto& f : *files) {
    if (auto st = base::WriteFileAtomic(base::fs::path(dir) / f.name, f.data); !st) return st;
  }
  if (!manifest) return {};
  return base::WriteFileAtomic(base::fs::path(dir) / "manifest.json",
                               imagegen::Manifest(variant, *files, fo));
}

base::Result<std::string> makeBytes(const std::string& what, const Opts& o) {
  auto num = [&](const std::string& k, int64_t fallback) -> base::Result<int64_t> {
    return o.values.contains(k) ? number(o.get(k)) : base::Result<int64_t>(fallback);
  };
  if (what == "bootloader") {
    auto len = num("--length", 22496);
    if (!len) return base::Fail(len.error());
    return imagegen::App({.length = *len, .hash = false, .seed = 0xB0071, .chip = 5});
  }
  if (what == "app") {
    auto len = num("--length", 0);
    auto seed = num("--seed", 0);
    auto chip = num("--chip", 5);
    if (!len || !seed || !chip) return base::Fail("invalid --length, --seed or --chip");
    return imagegen::App({.length = *len,
                          .hash = !o.has("--no-hash"),
                          .seed = static_cast<uint32_t>(*seed),
                          .chip = static_cast<uint16_t>(*chip)});
  }
  if (what == "table" || what == "play") {
    auto layout = imagegen::ParseLayout(o.get("--layout", "factory"));
    if (!layout) return base::Fail(layout.error());
    if (what == "table") return imagegen::Table(*layout, sealOf(o));
    imagegen::PlayOptions po;
    po.layout = *layout;
    po.appHash = !o.has("--no-hash");
    po.seal = sealOf(o);
    auto len = num("--app-length", po.appLength);
    auto size = num("--size", 0);
    if (!len || !size) return base::Fail("invalid --app-length or --size");
    po.appLength = *len;
    po.minSize = *size;
    for (const auto& list :
         o.values.contains("--empty") ? o.values.at("--empty") : std::vector<std::string>{}) {
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) po.empty.insert(list.substr(start, comma - start));
        start = comma + 1;
      }
    }
    return imagegen::Play(po);
  }
  if (what == "identity") {
    if (o.has("--blank")) return std::string(firmware::kIdentitySize, '\xff');
    std::map<std::string, std::string> id;
    if (o.values.contains("--key")) {
      for (const auto& kv : o.values.at("--key")) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) return base::Fail("--key wants K=V");
        id[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
    } else {
      id = {{"sn", "aabbccddeeff"}, {"secret", "stand-in"}};
    }
    return o.has("--corrupt") ? imagegen::CorruptIdentityArea(id) : imagegen::IdentityArea(id);
  }
  return base::Fail("unknown thing to make: " + what);
}

int make(const std::vector<std::string>& args) {
  if (args.empty()) return usage("make what?");
  const std::string what = args[0];
  auto o = parseOpts({args.begin() + 1, args.end()});
  if (!o) return usage(o.error().text());
  base::Status st;
  if (what == "factory" || what == "builtin") {
    imagegen::FactoryOptions fo;
    fo.version = o->get("--version", fo.version);
    if (o->values.contains("--app-length")) {
      auto len = number(o->get("--app-length"));
      if (!len) return usage(len.error().text());
      fo.appLength = *len;
    }
    std::string variant = what == "builtin" ? "builtin" : o->get("--variant");
    if (variant.empty()) return usage("make factory needs --variant");
    st = writeFactory(o->out, variant, fo, what == "factory");
  } else {
    auto bytes = makeBytes(what, *o);
    if (!bytes) {
      fmt::print(stderr, "kestrel-image: {}\n", bytes.error().text());
      return 1;
    }
    st = base::WriteFileAtomic(o->out, *bytes);
  }
  if (!st) {
    fmt::print(stderr, "kestrel-image: {}\n", st.error().text());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "inspect") return inspect(rest);
  if (args[0] == "make") return make(rest);
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    fmt::print("{}", kUsage);
    return 0;
  }
  return usage("unknown command " + args[0]);
}
