// The automatic device search of the restore and backup jobs.
#include <algorithm>
#include <thread>

#include "device/internal.h"
#include "device/restore_job.h"

namespace device {
namespace {

// Stops the search when the job was asked to stop (nothing is written
// while searching).
base::Status CheckStop(const RestoreDeps& deps) {
  // deps.cancel may be null, so it is tested before Closed() is called.
  if ((deps.cancel && deps.cancel->Closed()) || deps.ctx.Done()) {
    return base::Fail(base::Error(kCancelled, "Stopped before anything was written"));
  }
  return {};
}

// A failed listing counts as empty, so a lister error never ends the search by itself.
std::vector<Candidate> ListEspressif(const RestoreDeps& deps) {
  auto listed = deps.candidates();
  return listed ? EspressifCandidates(*listed) : std::vector<Candidate>{};
}

}  // namespace

// Connects only when exactly one candidate is listed. A failed handshake goes to lastError_ and
// returns an empty Found, so Find keeps searching.
base::Result<DeviceSearch::Found> DeviceSearch::CatchAfterPulse(Clock::time_point searchEnd) {
  // The window never runs past the whole search: e.g. a 2 s catchWindow with 0.5 s left before
  // searchEnd lasts 0.5 s.
  auto until = std::min(Clock::now() + deps_.timings.catchWindow, searchEnd);
  while (Clock::now() < until) {
    RETURN_IF_FAILED(CheckStop(deps_));
    std::vector<Candidate> found = ListEspressif(deps_);
    if (found.size() == 1) {
      // The pulse has already been given, so the connect below uses kNoReset instead of resetting
      // the chip again.
      const Candidate& c = found[0];
      // The device keeps this log function: it must not refer to the search.
      auto dev = deps_.connect(deps_.ctx, c.device, kNoReset, 10,
                               [log = &log_](const std::string& l) { log->Raw(l); });
      if (!dev) {
        // Shown by HintWaiting and in Find's final timeout message.
        lastError_ = "ROM handshake: " + dev.error().text();
        return Found{};
      }
      log_.Stage("connecting");
      log_.Line(fmt::format("Caught {} ({})", c.device, c.description));
      return Found{std::move(*dev), c.device};
    }
    std::this_thread::sleep_for(deps_.interval);
  }
  return Found{};
}

// Waiting hints are spaced by hintGap, and multiple hints by multipleGap after the first one. Both
// kinds share lastHint_, so a multiple hint also holds back the next waiting hint.
void DeviceSearch::HintWaiting(Clock::time_point start, size_t found) {
  auto now = Clock::now();
  if (found <= 1) {
    if (lastHint_ && now - *lastHint_ < deps_.timings.hintGap) return;
    std::string code = "replug";
    std::string line = "Still waiting for the device";
    // E.g. with notSeenAfter 300 ms and hintGap 200 ms on an empty bus, the hints near 0 and 200
    // ms say replug and later ones say not_seen. seen_ is never reset, so not_seen stops once
    // anything has appeared.
    if (!seen_ && now - start >= deps_.timings.notSeenAfter) {
      code = "not_seen";
      line = "No Kestrel has appeared on USB yet";
    }
    if (!lastError_.empty()) line += " (last error: " + lastError_ + ")";
    log_.Emit(HintEvent(code));
    log_.Line(line);
    lastHint_ = now;
  } else if (!multipleTold_ || !lastHint_ || now - *lastHint_ >= deps_.timings.multipleGap) {
    multipleTold_ = true;
    log_.Emit(HintEvent("multiple"));
    log_.Line("More than one Espressif device is connected; keep only the one to restore");
    lastHint_ = now;
  }
}

base::Result<DeviceSearch::Found> DeviceSearch::Find() {
  log_.Stage("waiting");
  log_.Line(
      "Scanning for an Espressif USB device; a port that appears for only a few hundred ms is "
      "still caught");
  const auto start = Clock::now();
  const auto end = start + deps_.timeout;
  // prevLone records whether the previous round also listed exactly one candidate, and lastCapture
  // is the time of the last pulse attempt.
  bool code43Told = false;
  bool prevLone = false;
  std::optional<Clock::time_point> lastCapture, lastRefresh;
  std::vector<std::string> code43;

  // Pulses `c` into download mode and looks for it again.
  auto tryCatch = [&](const Candidate& c) -> base::Result<Found> {
    // Set before the pulse, so a failed capture still counts toward captureGap.
    lastCapture = Clock::now();
    if (!deps_.capture(c)) return Found{};
    return CatchAfterPulse(end);
  };

  while (Clock::now() < end) {
    RETURN_IF_FAILED(CheckStop(deps_));
    auto now = Clock::now();
    // code43 keeps the last answer between refreshes.
    if (deps_.hints && (!lastRefresh || now - *lastRefresh >= deps_.timings.codeRefresh)) {
      lastRefresh = now;
      code43 = deps_.hints();
      if (code43.size() == 1 && !code43Told) {
        code43Told = true;
        log_.Emit(HintEvent("code43", code43[0]));
        log_.Line(
            fmt::format("USB Code 43 seen; watching the last known port {}. Unplug and replug the "
                        "device.",
                        code43[0]));
      }
    }
    std::vector<Candidate> found = ListEspressif(deps_);
    if (!found.empty() || !code43.empty()) seen_ = true;

    if (found.size() == 1) {
      // A lone candidate is pulsed again only after captureGap, while one that has just become
      // lone is pulsed at once.
      bool recent = prevLone && lastCapture && now - *lastCapture < deps_.timings.captureGap;
      if (!recent) {
        ASSIGN_OR_RETURN(Found caught, tryCatch(found[0]));
        if (caught.device) return caught;
      }
    } else if (found.empty() && code43.size() == 1) {
      Candidate made{code43[0], "Espressif USB (Code 43)", 0x303A, 0x1001, ""};
      if (!lastCapture || now - *lastCapture >= deps_.timings.captureGap) {
        ASSIGN_OR_RETURN(Found caught, tryCatch(made));
        if (caught.device) return caught;
      }
    }
    prevLone = found.size() == 1;
    // Several candidates are never pulsed; they only lead to hints.
    HintWaiting(start, found.size());
    std::this_thread::sleep_for(deps_.interval);
  }
  // Truncated to whole seconds: 1000 ms gives "1 s" and 400 ms gives "0 s".
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deps_.timeout).count();
  std::string msg = fmt::format(
      "No device was caught within {} s. Close any serial monitor, then hold BOOT while plugging "
      "in USB.",
      seconds);
  if (!lastError_.empty()) msg += " Last error: " + lastError_;
  return base::Fail(base::Error(kNotFound, msg));
}

}  // namespace device
