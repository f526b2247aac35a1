// Registering a handler on the substitute site's server for a method given
// by name, shared by the route files of the catalog and the account side.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace devsite {

// Registers `handler` for `method` (GET, POST, PUT, PATCH or DELETE; any
// other registers nothing) and the full-path regular expression `pattern`.
inline void AddRoute(httplib::Server& server, std::string_view method, const std::string& pattern,
                     httplib::Server::Handler handler) {
  if (method == "GET") server.Get(pattern, std::move(handler));
  if (method == "POST") server.Post(pattern, std::move(handler));
  if (method == "PUT") server.Put(pattern, std::move(handler));
  if (method == "PATCH") server.Patch(pattern, std::move(handler));
  if (method == "DELETE") server.Delete(pattern, std::move(handler));
}

}  // namespace devsite
