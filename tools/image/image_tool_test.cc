// Runs the kestrel-image binary the way play authors and other tests do.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "base/json.h"
#include "firmware/firmware.h"
#include "support/process.h"

namespace {

// The result of one run: exit status and captured output. The status stays -1 until a run fills it
// in.
struct Output {
  int status = -1;
  std::string out;
};

// Each test gets its own temporary directory, so file names can repeat across tests.
class ImageTool : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  // Members are built in declaration order, so this must stay after tmp_; otherwise it would read
  // a directory that does not exist yet.
  std::filesystem::path dir_ = tmp_.path();

  // Runs kestrel-image with `args`, split at spaces.
  Output RunTool(const std::string& args) {
    // Arguments are split on whitespace only, so no single argument can contain a space.
    std::vector<std::string> argv = {testsupport::Bin("kestrel-image")};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    testsupport::RunResult r = testsupport::Run(argv);
    return {r.status, r.out};
  }

  // Runs inspect and parses its JSON. If the run fails or the JSON is bad, it records a failure
  // and returns an empty object, so the test goes on and later checks fail on the missing keys.
  base::Json Inspect(const std::string& file, const std::string& flags = "") {
    Output r = RunTool("inspect " + (dir_ / file).string() + " " + flags);
    EXPECT_EQ(r.status, 0) << r.out;
    auto j = base::DecodeJSON(r.out);
    EXPECT_TRUE(j.has_value()) << r.out;
    return j.value_or(base::Json::object());
  }

  std::string PathOf(const std::string& name) { return (dir_ / name).string(); }

  // Makes the play image `file`, its app `appLength` bytes long, in `layout`.
  int MakePlay(const std::string& file, const std::string& appLength, const std::string& layout) {
    return RunTool("make play " + PathOf(file) + " --app-length " + appLength + " --layout " +
                   layout)
        .status;
  }
};

// The factory preset has no netcfg or recovery entries. The last two labels show that the USB plan
// writes its own installer table, as a first segment of 3072 bytes at 0x8000.
TEST_F(ImageTool, FactoryShapedPlayGetsTheInstallerTable) {
  ASSERT_EQ(RunTool("make play " + PathOf("play.bin") + " --layout factory").status, 0);
  base::Json j = Inspect("play.bin");
  ASSERT_TRUE(j["usbPlan"].is_object()) << j.dump();
  EXPECT_EQ(j["usbPlan"]["segments"][0]["offset"], 0x8000);
  EXPECT_EQ(j["usbPlan"]["segments"][0]["length"], 3072);
  std::vector<std::string> labels;
  for (const auto& p : j["usbPlan"]["table"]) labels.push_back(p["label"]);
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[labels.size() - 2], "netcfg");
  EXPECT_EQ(labels.back(), "recovery");
  EXPECT_EQ(j["wireless"]["appOffset"], 0x10000);
  EXPECT_EQ(j["header"]["ok"], true);
}

// A 4 MiB app fits the 5 MiB factory partition. The wireless check still reports app_too_big when
// the id vault is refused; when the vault is allowed, both the wireless check and the USB plan
// mark the identity as vaulted.
TEST_F(ImageTool, BigAppsNeedTheVault) {
  ASSERT_EQ(MakePlay("big.bin", "4194304",
                     "nvs:data:nvs:0x9000:0x6000,factory:app:factory:0x10000:0x500000"),
            0);
  base::Json noVault = Inspect("big.bin", "--no-id-vault");
  EXPECT_EQ(noVault["wireless"]["kind"], "app_too_big");
  base::Json vault = Inspect("big.bin");
  EXPECT_EQ(vault["wireless"]["vaultIdentity"], true);
  ASSERT_TRUE(vault["usbPlan"].is_object());
  EXPECT_EQ(vault["usbPlan"]["vaultIdentity"], true);

  // A 7 MiB app is above the limit named in the detail, so with the vault refused there is no USB
  // plan at all.
  ASSERT_EQ(MakePlay("huge.bin", "0x700000",
                     "nvs:data:nvs:0x9000:0x6000,factory:app:factory:0x10000:0x700000"),
            0);
  base::Json huge = Inspect("huge.bin", "--no-id-vault");
  EXPECT_EQ(huge["wireless"]["detail"], "the play app is over the 6.64 MiB limit");
  EXPECT_TRUE(huge["usbPlan"].is_null());
}

TEST_F(ImageTool, USBPlanKeepsThePrimaryAppAwayFromTheFirstSlot) {
  ASSERT_EQ(RunTool("make play " + PathOf("away.bin") +
                    " --layout nvs:data:nvs:0x9000:0x6000,other:app:ota_1:0x10000:0x100000,"
                    "factory:app:factory:0x110000:0x100000")
                .status,
            0);
  // The app made at 0x10000 is copied to the factory partition too.
  std::string data = base::ReadFile(dir_ / "away.bin").value_or("");
  // The file must reach 0x50000 so that the 0x40000 bytes copied from 0x10000 exist.
  ASSERT_GE(data.size(), 0x50000u);
  std::string app = data.substr(0x10000, 0x40000);
  // Grown with erased bytes to 0x150000 (0x110000 + 0x40000), so the copy placed at 0x110000 fits
  // inside the file.
  data.resize(0x150000, '\xff');
  data.replace(0x110000, app.size(), app);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "away.bin", data));

  base::Json j = Inspect("away.bin");
  // The wireless check picks the factory app at 0x110000 over the ota_1 app in the first slot. The
  // USB plan then puts the partition labelled factory at 0x10000.
  EXPECT_EQ(j["wireless"]["appOffset"], 0x110000) << j.dump();
  ASSERT_TRUE(j["usbPlan"].is_object()) << j.dump();
  std::string mainLabel;
  for (const auto& p : j["usbPlan"]["table"]) {
    if (p["offset"] == 0x10000) mainLabel = p["label"];
  }
  EXPECT_EQ(mainLabel, "factory") << j["usbPlan"].dump();
}

// In each case "{}" is replaced by the output path, and the sizes are exact: apps of the given
// length, a 3072-byte table and a 0x4000 identity area.
TEST_F(ImageTool, MakesEachKindOfFile) {
  struct Case {
    std::string args;
    std::string file;
    int64_t size;
  } cases[] = {
      {"make bootloader {}", "boot.bin", 22496},
      {"make app {} --length 0x1020", "app.bin", 0x1020},
      {"make app {} --length 0x1000 --no-hash", "raw.bin", 0x1000},
      {"make table {} --layout builtin", "table.bin", 3072},
      {"make identity {} --key sn=abc", "id.bin", 0x4000},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    args.replace(args.find("{}"), 2, PathOf(c.file));
    ASSERT_EQ(RunTool(args).status, 0) << args;
    EXPECT_EQ(std::filesystem::file_size(dir_ / c.file), static_cast<uint64_t>(c.size)) << args;
  }
  // The hashed app passes verification at its full 0x1020 length, digest included.
  EXPECT_TRUE(firmware::Verify(dir_ / "app.bin", 0x1020, "").has_value());
  EXPECT_EQ(Inspect("id.bin")["identity"]["sn"], "abc");
  // The same arguments give the same bytes.
  ASSERT_EQ(RunTool("make app " + PathOf("again.bin") + " --length 0x1020").status, 0);
  // Images are deterministic, so a second run gives the same bytes. The two different fallbacks
  // keep two failed reads from comparing equal.
  EXPECT_EQ(base::ReadFile(dir_ / "again.bin").value_or("x"),
            base::ReadFile(dir_ / "app.bin").value_or("y"));

  // kestrel-default-intl gives five files: bootloader, table, main app, imgava and the installer.
  ASSERT_EQ(RunTool("make factory " + PathOf("intl") + " --variant kestrel-default-intl").status,
            0);
  auto manifest = base::DecodeJSON(base::ReadFile(dir_ / "intl" / "manifest.json").value_or(""));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["files"].size(), 5u);
  // The resident installer names itself in its header, as the install job
  // looks for it there.
  auto installer = base::ReadFile(dir_ / "intl" / "Kestrel-Play-Installer.bin").value_or("");
  // Searching the first 4 KiB is enough, since NamedApp writes the project name at byte 80.
  EXPECT_NE(installer.substr(0, 4096).find("Kestrel-Play-Installer"), std::string::npos);
  EXPECT_TRUE(firmware::CheckHeader(installer).has_value());
}

TEST_F(ImageTool, ReportsUsageAndUnreadableFiles) {
  // Status 1 means the operation failed: a missing file, or a length of 100, which after the
  // 32-byte digest leaves 68, not a multiple of 16. Status 2 means bad usage.
  EXPECT_EQ(RunTool("inspect " + PathOf("missing.bin")).status, 1);
  EXPECT_EQ(RunTool("inspect").status, 2);
  EXPECT_EQ(RunTool("make app " + PathOf("x.bin") + " --length 100").status, 1);
  EXPECT_EQ(RunTool("frobnicate").status, 2);
}

}  // namespace
