/*
 * Turns the sync, update-check, single-fetch and batch states into JSON objects for callers to
 * read. Keys go in the order they are set, and every time field is written through When, so an
 * unset time still appears as a string. Error fields are left out when empty; counters, flags and
 * lists are always written.
 */
#include "syncer/manager.h"

namespace syncer {
namespace {

using base::Json;

// Progress records carry local times with their offset, as the snapshot does.
std::string When(base::Time t) { return base::FormatRFC3339(t); }

}  // namespace

Json ToJson(const Failure& f) {
  Json j = Json::object();
  j["slug"] = f.slug;
  j["title"] = library::ToJson(f.title);
  j["error"] = f.error;
  return j;
}

// For a default state the lists encode as [] and the times as "0001-01-01T00:00:00Z", so no key is
// ever null.
Json ToJson(const SyncState& s) {
  Json j = Json::object();
  j["running"] = s.running;
  j["kind"] = s.kind;
  j["phase"] = s.phase;
  if (!s.errorCode.empty()) j["errorCode"] = s.errorCode;
  if (!s.error.empty()) j["error"] = s.error;
  j["total"] = s.total;
  j["done"] = s.done;
  j["firmwareTotal"] = s.firmwareTotal;
  j["firmwareDone"] = s.firmwareDone;
  j["failed"] = s.failed;
  j["added"] = s.added;
  j["updated"] = s.updated;
  j["removed"] = s.removed;
  Json failures = Json::array();
  // Each failure is nested through the Failure overload, keeping slug, title and error.
  for (const auto& f : s.failures) failures.push_back(ToJson(f));
  j["failures"] = std::move(failures);
  j["bytesDone"] = s.bytesDone;
  j["bytesTotal"] = s.bytesTotal;
  j["speed"] = s.speed;
  Json current = Json::array();
  for (const auto& c : s.current) current.push_back(c);
  j["current"] = std::move(current);
  j["throttledUntil"] = When(s.throttledUntil);
  j["startedAt"] = When(s.startedAt);
  j["finishedAt"] = When(s.finishedAt);
  return j;
}

Json ToJson(const UpdateInfo& u) {
  Json j = Json::object();
  j["checking"] = u.checking;
  j["available"] = u.available;
  j["changes"] = u.changes;
  j["checkedAt"] = When(u.checkedAt);
  if (!u.error.empty()) j["error"] = u.error;
  return j;
}

Json ToJson(const FetchState& f) {
  Json j = Json::object();
  // Unlike the other records, the slug itself is omitted when empty.
  if (!f.slug.empty()) j["slug"] = f.slug;
  j["running"] = f.running;
  j["done"] = f.done;
  if (!f.errorCode.empty()) j["errorCode"] = f.errorCode;
  if (!f.error.empty()) j["error"] = f.error;
  j["throttledUntil"] = When(f.throttledUntil);
  return j;
}

Json ToJson(const BatchState& b) {
  Json j = Json::object();
  j["running"] = b.running;
  j["total"] = b.total;
  j["done"] = b.done;
  j["skipped"] = b.skipped;
  j["failed"] = b.failed;
  // Here current is one string, omitted when empty, not a list.
  if (!b.current.empty()) j["current"] = b.current;
  if (!b.errorCode.empty()) j["errorCode"] = b.errorCode;
  j["throttledUntil"] = When(b.throttledUntil);
  j["endedAt"] = When(b.endedAt);
  return j;
}

}  // namespace syncer
