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

// Each make form here matches a branch of Make or MakeBytes; help prints this text to stdout.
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

// Exit status 2 marks a bad command line, against 1 from Failed and 0 on success.
int Usage(std::string_view why = "") {
  if (!why.empty()) fmt::print(stderr, "kestrel-image: {}\n", why);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

// Prints a failure of the work itself; the exit status.
int Failed(const base::Error& e) {
  fmt::print(stderr, "kestrel-image: {}\n", e.text());
  return 1;
}

// A partition table entry as JSON.
base::Json PartitionJson(const auto& p) {
  // Takes any entry with index, label, typ, subtype, offset, size and flags members, so it serves
  // both the table entries and the primary app.
  return {{"index", p.index},   {"label", p.label}, {"type", p.typ},   {"subtype", p.subtype},
          {"offset", p.offset}, {"size", p.size},   {"flags", p.flags}};
}

// A parsed table, or null when there is none.
base::Json TableJson(const auto& t) {
  // A failed parse gives null rather than an empty array, so a missing table can be told from one
  // with no entries.
  if (!t) return nullptr;
  base::Json list = base::Json::array();
  for (const auto& p : *t) list.push_back(PartitionJson(p));
  return list;
}

base::Json FailureJson(const base::Error& e) {
  // The kind is the name of the fit code carried by the error, or "other" when it has none; the
  // detail is always the error text.
  base::Code fit = firmware::FitCodeOf(e);
  return {{"kind", fit.empty() ? "other" : fit.name()}, {"detail", e.text()}};
}

// What `inspect` was asked for.
struct InspectArgs {
  std::string path;
  std::string sha;
  bool vault = true;
  bool relocator = true;
};

// Flags may come in any order; the first argument not starting with "--" is the FILE and a second
// such argument is rejected. A trailing --sha256 with no value falls through and fails as an
// unexpected argument.
base::Result<InspectArgs> ParseInspectArgs(const std::vector<std::string>& args) {
  InspectArgs a;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--no-id-vault") {
      a.vault = false;
    } else if (args[i] == "--no-relocator-v2") {
      a.relocator = false;
    } else if (args[i] == "--sha256" && i + 1 < args.size()) {
      a.sha = args[++i];
    } else if (a.path.empty() && !args[i].starts_with("--")) {
      a.path = args[i];
    } else {
      return base::Fail("unexpected argument " + args[i]);
    }
  }
  if (a.path.empty()) return base::Fail("inspect needs a FILE");
  return a;
}

// The file's layout: header, partition table, primary app and identity.
void AddLayout(const std::string& data, base::Json& out) {
  // The header check and the table parse are independent, so a file with a bad header still has
  // its table and primary app reported.
  if (auto st = firmware::CheckHeader(data); st) {
    out["header"] = {{"ok", true}};
  } else {
    out["header"] = {{"ok", false}, {"error", st.error().text()}};
  }
  auto table = firmware::ParseTable(data);
  out["partitions"] = TableJson(table);
  if (table) {
    auto primary = firmware::FindPrimaryApp(*table);
    out["primaryApp"] = primary ? PartitionJson(*primary) : base::Json(nullptr);
  } else {
    out["primaryApp"] = nullptr;
  }
  // Only a file of exactly the identity area's size is read as an identity; for any other size the
  // "identity" key is absent rather than null.
  if (data.size() == firmware::kIdentitySize) {
    auto id = firmware::ReadCardID(data);
    out["identity"] = id ? base::Json(*id) : base::Json(nullptr);
  }
}

// How the file would install: over the air, and over USB.
void AddInstallPlans(const std::string& data, const InspectArgs& a, base::Json& out) {
  // The --sha256 value is passed as given, empty when the flag is absent, together with the two
  // capability switches.
  if (auto w = firmware::InspectRecoveryWithCaps(data, a.sha, a.vault, a.relocator)) {
    out["wireless"] = {{"appOffset", w->appOffset},
                       {"appLength", w->appLength},
                       {"hasTable", w->hasTable},
                       {"sha256", w->sha256},
                       {"vaultIdentity", w->vaultIdentity}};
  } else {
    out["wireless"] = FailureJson(w.error());
  }
  auto plan = firmware::BuildUSBPlan(data);
  if (!plan) {
    out["usbPlan"] = nullptr;
    return;
  }
  base::Json segs = base::Json::array();
  for (const auto& s : plan->segments) {
    segs.push_back({{"offset", s.offset}, {"length", s.data.size()}});
  }
  // The rewritten table, read back the way the device will see it.
  std::string flash(firmware::kTableOffset, '\xff');
  // The kTableOffset erased bytes put the first segment where ParseTable reads a table, so the
  // reported table is the one that segment writes.
  flash += plan->segments.front().data;
  out["usbPlan"] = {{"segments", segs},
                    {"vaultIdentity", plan->vaultIdentity},
                    {"appSize", plan->appSize},
                    {"table", TableJson(firmware::ParseTable(flash))}};
}

int Inspect(const std::vector<std::string>& args) {
  auto a = ParseInspectArgs(args);
  if (!a) return Usage(a.error().text());
  auto data = base::ReadFile(a->path);
  if (!data) return Failed(data.error());
  base::Json out = {
      {"file", a->path}, {"size", data->size()}, {"sha256", base::HexEncode(base::Sha256(*data))}};
  AddLayout(*data, out);
  AddInstallPlans(*data, *a, out);
  // The report goes to stdout as JSON indented by two spaces; every error path above writes to
  // stderr instead.
  fmt::print("{}\n", base::EncodeJSON(out, 2));
  return 0;
}

// Options of a make subcommand: flags and "--name value" pairs.
struct Opts {
  std::string out;
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;

  bool Has(const std::string& f) const { return flags.contains(f); }
  // The last value given wins: "--length 16 --length 32" yields "32", while All keeps both.
  std::string Get(const std::string& k, std::string fallback = "") const {
    auto it = values.find(k);
    return it == values.end() ? fallback : it->second.back();
  }
  // Every value given for `k`, in order.
  std::vector<std::string> All(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
};

// These consume the next argument; every other "--" argument becomes a flag, so an unknown option
// is kept as a flag rather than rejected.
const std::set<std::string> kValueOptions = {"--length",  "--seed",      "--chip", "--layout",
                                             "--key",     "--empty",     "--size", "--variant",
                                             "--version", "--app-length"};

// A value is taken verbatim even when it starts with "--". The first bare argument is the output
// path (a directory for factory and builtin); a second bare argument, or none at all, is an error.
base::Result<Opts> ParseOpts(const std::vector<std::string>& args) {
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

// Base 0 accepts decimal, 0x hexadecimal and leading-0 octal, so "0x40000" gives 262144 and "010"
// gives 8. Trailing text such as "12k" fails the used check, and non-numeric or out-of-range input
// throws and is caught; all give the same error.
base::Result<int64_t> Number(const std::string& s) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(s, &used, 0);
    if (used == s.size()) return v;
  } catch (const std::exception&) {
  }
  return base::Fail("invalid number \"" + s + "\"");
}

// The number given for `k`, or `fallback` when there is none.
base::Result<int64_t> NumberOr(const Opts& o, const std::string& k, int64_t fallback) {
  // An option that is present but malformed fails instead of falling back.
  return o.values.contains(k) ? Number(o.Get(k)) : base::Result<int64_t>(fallback);
}

// With both --unsealed and --bad-md5 given, --unsealed wins.
imagegen::Seal SealOf(const Opts& o) {
  if (o.Has("--unsealed")) return imagegen::Seal::kUnsealed;
  if (o.Has("--bad-md5")) return imagegen::Seal::kBadMD5;
  return imagegen::Seal::kSealed;
}

base::Status WriteFactory(const std::string& dir, const std::string& variant,
                          const imagegen::FactoryOptions& fo, bool manifest) {
  ASSIGN_OR_RETURN(auto files, imagegen::FactorySet(variant, fo));
  // Files are written one at a time; a failure stops there and leaves the files already written in
  // place.
  for (const auto& f : files) {
    RETURN_IF_FAILED(base::WriteFileAtomic(base::fs::path(dir) / f.name, f.data));
  }
  if (!manifest) return {};
  return base::WriteFileAtomic(base::fs::path(dir) / "manifest.json",
                               imagegen::Manifest(variant, files, fo));
}

base::Result<std::string> MakeApp(const Opts& o) {
  // All three are parsed before the check so one message covers any of them. The casts below
  // truncate: --chip 65541 becomes 5 and a negative --seed wraps to a large unsigned value.
  auto len = NumberOr(o, "--length", 0);
  auto seed = NumberOr(o, "--seed", 0);
  auto chip = NumberOr(o, "--chip", 5);
  if (!len || !seed || !chip) return base::Fail("invalid --length, --seed or --chip");
  return imagegen::App({.length = *len,
                        .hash = !o.Has("--no-hash"),
                        .seed = static_cast<uint32_t>(*seed),
                        .chip = static_cast<uint16_t>(*chip)});
}

base::Result<std::string> MakePlay(const Opts& o, std::vector<imagegen::Part> layout) {
  imagegen::PlayOptions po;
  po.layout = std::move(layout);
  po.appHash = !o.Has("--no-hash");
  po.seal = SealOf(o);
  auto len = NumberOr(o, "--app-length", po.appLength);
  auto size = NumberOr(o, "--size", 0);
  if (!len || !size) return base::Fail("invalid --app-length or --size");
  po.appLength = *len;
  po.minSize = *size;
  // --empty takes comma-separated labels, and may be given more than once.
  for (const auto& list : o.All("--empty")) {
    size_t start = 0;
    // Empty pieces from leading, doubled or trailing commas are skipped. For "a,,b": start 0 finds
    // the comma at 1 and inserts "a"; start 2 finds one at 2 and inserts nothing; start 3 finds
    // none, ends at 4 and inserts "b"; start 5 ends the loop.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      if (comma > start) po.empty.insert(list.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return imagegen::Play(po);
}

base::Result<std::string> MakeIdentity(const Opts& o) {
  // --blank gives an erased area and ignores --key and --corrupt.
  if (o.Has("--blank")) return std::string(firmware::kIdentitySize, '\xff');
  std::map<std::string, std::string> id;
  if (o.values.contains("--key")) {
    for (const auto& kv : o.All("--key")) {
      // Splits at the first '=', so "note=a=b" stores "a=b" under "note"; a repeated key keeps its
      // last value.
      auto eq = kv.find('=');
      if (eq == std::string::npos) return base::Fail("--key wants K=V");
      id[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  } else {
    // Without any --key a fixed two-key identity is written.
    id = {{"sn", "aabbccddeeff"}, {"secret", "stand-in"}};
  }
  return o.Has("--corrupt") ? imagegen::CorruptIdentityArea(id) : imagegen::IdentityArea(id);
}

base::Result<std::string> MakeBytes(const std::string& what, const Opts& o) {
  if (what == "bootloader") {
    ASSIGN_OR_RETURN(int64_t len, NumberOr(o, "--length", 22496));
    // Built as an app image with no digest and a fixed seed, so the same --length always gives the
    // same bytes.
    return imagegen::App({.length = len, .hash = false, .seed = 0xB0071, .chip = 5});
  }
  if (what == "app") return MakeApp(o);
  if (what == "table" || what == "play") {
    // Both table and play fall back to the "factory" preset when --layout is absent.
    ASSIGN_OR_RETURN(auto layout, imagegen::ParseLayout(o.Get("--layout", "factory")));
    if (what == "table") return imagegen::Table(layout, SealOf(o));
    return MakePlay(o, std::move(layout));
  }
  if (what == "identity") return MakeIdentity(o);
  return base::Fail("unknown thing to make: " + what);
}

int Make(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("make what?");
  const std::string what = args[0];
  auto o = ParseOpts({args.begin() + 1, args.end()});
  if (!o) return Usage(o.error().text());
  base::Status st;
  // factory and builtin write several files into the directory given as the output path; every
  // other form writes one file atomically.
  if (what == "factory" || what == "builtin") {
    imagegen::FactoryOptions fo;
    fo.version = o->Get("--version", fo.version);
    if (o->values.contains("--app-length")) {
      auto len = Number(o->Get("--app-length"));
      // A bad --app-length here is a command-line error with status 2, whereas bad numbers for the
      // other forms come back through MakeBytes and exit with 1.
      if (!len) return Usage(len.error().text());
      fo.appLength = *len;
    }
    std::string variant = what == "builtin" ? "builtin" : o->Get("--variant");
    if (variant.empty()) return Usage("make factory needs --variant");
    // Only factory adds manifest.json; builtin always uses the "builtin" variant and ignores
    // --variant.
    st = WriteFactory(o->out, variant, fo, what == "factory");
  } else {
    auto bytes = MakeBytes(what, *o);
    if (!bytes) return Failed(bytes.error());
    st = base::WriteFileAtomic(o->out, *bytes);
  }
  if (!st) return Failed(st.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "inspect") return Inspect(rest);
  if (args[0] == "make") return Make(rest);
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    fmt::print("{}", kUsage);
    return 0;
  }
  return Usage("unknown command " + args[0]);
}
