// Listing and ranking the serial ports, and checking the chosen one.
#include <libserialport.h>

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "device/internal.h"

namespace device {
namespace {

// A 16-bit id in hexadecimal; 0 when it does not parse.
int ParseId(std::string_view hex) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || end != hex.data() + hex.size() || v > 0xFFFF) return 0;
  return static_cast<int>(v);
}

}  // namespace

// Lists every port through libserialport but keeps only USB ones. A failed listing returns the
// library's last error text. The result is sorted by device name so repeated listings come back in
// the same order.
base::Result<std::vector<Candidate>> ListCandidates() {
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) {
    char* m = sp_last_error_message();
    std::string text = m ? m : "unknown failure";
    sp_free_error_message(m);
    return base::Fail(base::Error(text));
  }
  std::vector<Candidate> out;
  for (sp_port** p = ports; *p; p++) {
    if (sp_get_port_transport(*p) != SP_TRANSPORT_USB) continue;
    Candidate c;
    c.device = sp_get_port_name(*p);
    int vid = 0, pid = 0;
    if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
      // Masked to 16 bits; when the ids cannot be read, both stay 0, and CandidatePorts later
      // skips such ports.
      c.vid = vid & 0xFFFF;
      c.pid = pid & 0xFFFF;
    }
    if (const char* s = sp_get_port_usb_serial(*p)) c.serialNumber = s;
    const char* product = sp_get_port_usb_product(*p);
    // Falls back to the device name when the product string is missing or empty, so every
    // candidate has a description.
    c.description = product && *product ? product : c.device;
    out.push_back(std::move(c));
  }
  // Freed only after the loop, because every name and string above is read from this list.
  sp_free_port_list(ports);
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.device < b.device; });
  return out;
}

// Keeps a candidate when its vendor id is 0x303A or its description contains "espressif" in any
// case, so "Espressif USB JTAG" is kept whatever its ids are.
std::vector<Candidate> EspressifCandidates(const std::vector<Candidate>& candidates) {
  std::vector<Candidate> out;
  for (const Candidate& c : candidates) {
    if (c.vid == 0x303A || base::AsciiLower(c.description).find("espressif") != std::string::npos) {
      out.push_back(c);
    }
  }
  return out;
}

// Gives the name ports are compared by. "com7" becomes "COM7" and "com0099" becomes "COM0099".
// "COM" alone, "COMx1" and a number too large for 32 bits come back exactly as given, as does any
// other path such as "/dev/ttyACM0", whose case is kept.
std::string PortKey(std::string_view name) {
  std::string up = base::AsciiUpper(name);
  if (up.size() > 3 && up.starts_with("COM")) {
    std::string_view digits = std::string_view(up).substr(3);
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
    if (ec == std::errc() && end == digits.data() + digits.size() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return up;
    }
  }
  return std::string(name);
}

// Merges candidates by PortKey and skips those with no name or with both ids 0. The first sighting
// of a key sets its ids, label and whether it is recommended (vendor id 0x303A). A later sighting
// with other ids, or with a different non-empty serial (compared ignoring case), marks the port as
// conflicting: it loses the recommendation and shows its path as its label.
std::vector<ListedPort> CandidatePorts(const std::vector<Candidate>& candidates) {
  std::vector<ListedPort> out;
  for (const Candidate& c : candidates) {
    if (c.device.empty() || (c.vid == 0 && c.pid == 0)) continue;
    std::string key = PortKey(c.device);
    auto it =
        std::find_if(out.begin(), out.end(), [&](const ListedPort& p) { return p.path == key; });
    if (it == out.end()) {
      out.push_back({key, c.vid, c.pid, c.serialNumber,
                     c.description.empty() ? c.device : c.description, c.vid == 0x303A, false});
      continue;
    }
    bool conflict = c.vid != it->vid || c.pid != it->pid ||
                    (!c.serialNumber.empty() && !it->serial.empty() &&
                     !base::EqualFold(c.serialNumber, it->serial));
    if (conflict) {
      it->conflict = true;
      it->recommended = false;
      it->label = it->path;
    }
    // A serial first seen on a later entry is kept, so the next duplicate is compared against it.
    if (it->serial.empty()) it->serial = c.serialNumber;
  }
  // Recommended ports first, then the rest in path order.
  std::stable_sort(out.begin(), out.end(), [](const ListedPort& a, const ListedPort& b) {
    if (a.recommended != b.recommended) return a.recommended;
    return a.path < b.path;
  });
  return out;
}

std::vector<std::string> ProblemPortHints() { return {}; }

// Parses "path=vid:pid:serial:product" entries separated by ';'. For example,
// "COM9=303a:1001:AB12:Board" gives device COM9, ids 0x303A and 0x1001, serial AB12 and
// description Board. Only the first three colons split, so the product may itself contain colons.
// Blank entries are skipped, so an empty text gives an empty list.
base::Result<std::vector<Candidate>> ParseExtraPorts(std::string_view text) {
  std::vector<Candidate> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    entry = base::Trim(entry);
    if (entry.empty()) continue;
    auto bad = [&] {
      return base::Fail(base::Errorf(
          "extra port {:?}: want path=vid:pid:serial:product with hexadecimal ids", entry));
    };
    size_t eq = entry.find('=');
    // An '=' at position 0 would give an empty path.
    if (eq == 0 || eq == std::string_view::npos) return bad();
    std::string_view rest = entry.substr(eq + 1);
    std::string_view fields[3];
    for (auto& f : fields) {
      size_t colon = rest.find(':');
      if (colon == std::string_view::npos) return bad();
      f = rest.substr(0, colon);
      rest.remove_prefix(colon + 1);
    }
    Candidate c;
    c.device = std::string(entry.substr(0, eq));
    c.vid = ParseId(fields[0]);
    c.pid = ParseId(fields[1]);
    // ParseId returns 0 for bad text, so a 0 is accepted only when the field is literally "0". For
    // example, "00" and "zz" are both rejected.
    if ((c.vid == 0 && fields[0] != "0") || (c.pid == 0 && fields[1] != "0")) return bad();
    c.serialNumber = std::string(fields[2]);
    c.description = rest.empty() ? c.device : std::string(rest);
    out.push_back(std::move(c));
    if (end == text.size()) break;
  }
  return out;
}

// Uses the runner's own lister when set, otherwise libserialport. A listing failure is returned
// unchanged, before any extra port is added.
base::Result<std::vector<Candidate>> Runner::Candidates() const {
  auto listed = list ? list() : ListCandidates();
  if (!listed) return listed;
  // A development port replaces a listed port of the same name; two
  // development entries of one name stay, as two devices behind one name.
  for (const Candidate& extra : extraPorts) {
    std::erase_if(*listed, [&](const Candidate& c) { return c.device == extra.device; });
  }
  // Extra ports go after the listed ones and are not re-sorted.
  listed->insert(listed->end(), extraPorts.begin(), extraPorts.end());
  return listed;
}

base::Result<std::vector<ListedPort>> Runner::Ports(const base::Context&) const {
  auto listed = Candidates();
  if (!listed) return base::Fail(base::Error::Wrap("listing serial ports failed", listed.error()));
  return CandidatePorts(*listed);
}

// Compares by PortKey, so "com3" finds a listed "COM3". A conflicting port is refused with
// kPortConflict rather than treated as absent.
base::Status Runner::CheckPort(const std::string& name) const {
  if (name.empty()) return base::Fail(base::Error(kNoDevice, "No port selected"));
  auto listed = Candidates();
  if (!listed) return {};  // the job fails later, more clearly, if the port is missing
  std::string key = PortKey(name);
  for (const ListedPort& p : CandidatePorts(*listed)) {
    if (p.path != key) continue;
    if (!p.conflict) return {};
    return base::Fail(base::Error(
        kPortConflict,
        fmt::format("Multiple USB identities use {}; reconnect the intended device and refresh",
                    p.path)));
  }
  // A device failing enumeration is not listed but may still answer.
  if (!ProblemPortHints().empty()) return {};
  return base::Fail(
      base::Error(kNoDevice, fmt::format("No device on {}. Plug in the Kestrel, refresh "
                                         "the list and choose it again.",
                                         name)));
}

// A connector set on the runner wins. Otherwise the lister captures a copy of this Runner, so it
// keeps the list function and extra ports as they are now.
Connector Runner::JobConnector() const {
  if (connect) return connect;
  SerialLink link;
  Runner self = *this;
  link.list = [self] { return self.Candidates(); };
  return SerialConnector(std::move(link));
}

}  // namespace device
