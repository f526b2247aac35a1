// The library index records and their JSON form ("index.json").
//
// The same records are the catalog the page receives, so the JSON form is
// fixed: records in field order, lists that the page walks written as []
// and optional keys left out when empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace library {

struct Text {
  std::string zh;
  std::string en;
  bool operator==(const Text&) const = default;
};

struct Author {
  std::string name;
  std::string avatar;  // "avatars/..." or an absolute URL on the site; may be empty
  bool official = false;
  bool operator==(const Author&) const = default;
};

struct Firmware {
  int64_t size = 0;
  std::string sha256;
  std::string format;
  bool operator==(const Firmware&) const = default;
};

struct Category {
  std::string key;
  std::string icon;
  Text name;
  int64_t count = 0;
  bool operator==(const Category&) const = default;
};

struct Topic {
  std::string key;
  std::string tag;
  Text name;
  std::vector<int64_t> ids;
  bool operator==(const Topic&) const = default;
};

struct Play {
  int64_t id = 0;
  std::string slug;
  std::string source;
  int64_t revisionId = 0;
  Text title;
  Text description;
  Text instructions;
  Text changelog;
  std::string category;
  std::vector<std::string> tags;
  std::vector<std::string> supportedDevices;
  bool motionOnly = false;
  bool mustPlay = false;
  bool multiDevice = false;
  bool childFriendly = false;
  bool official = false;
  Author author;
  std::string publishedAt;
  std::string updatedAt;
  int64_t downloads = 0;
  int64_t hearts = 0;
  int64_t favorites = 0;
  int64_t comments = 0;
  int64_t views = 0;
  std::string cover;
  std::string thumb;
  std::vector<std::string> gallery;
  Firmware firmware;
  bool ready = false;
  bool downloadable = false;
  bool removed = false;
  bool operator==(const Play&) const = default;
};

struct Index {
  int64_t version = 1;
  std::string origin;
  base::Time syncedAt{};
  bool complete = false;
  std::string taxonomy;
  std::vector<Category> categories;
  std::map<std::string, int64_t> deviceCounts;
  std::vector<Topic> topics;
  std::vector<int64_t> recommendations;
  std::vector<Play> plays;
  bool operator==(const Index&) const = default;
};

base::Json ToJson(const Text& t);
base::Json ToJson(const Author& a);
base::Json ToJson(const Firmware& f);
base::Json ToJson(const Category& c);
base::Json ToJson(const Topic& t);
base::Json ToJson(const Play& p);
base::Json ToJson(const Index& idx);
// The text of ToJson(idx) with two-space indentation, as the index file holds
// it; the plays of a large index are encoded on several threads.
std::string EncodeIndex(const Index& idx);
// The same text in pieces, to be written one after another.
std::vector<std::string> EncodeIndexPieces(const Index& idx);

// Decoders: missing keys keep their zero values; a value of the wrong type
// is a failure naming the key.
base::Result<Text> TextFromJson(const base::Json& v);
base::Result<Play> PlayFromJson(const base::Json& v);
base::Result<Index> IndexFromJson(const base::Json& v);

}  // namespace library
