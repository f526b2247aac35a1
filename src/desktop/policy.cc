// The content-security policy of every answer: the page's own scripts and
// styles only, pictures also from the configured sites and the site in force.
#include "base/strings.h"
#include "base/url.h"
#include "desktop/server.h"
#include "kestrel/build_config.h"

namespace desktop {

std::string PolicySource(std::string_view origin) {
  auto u = base::ParseUrl(origin);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return "";
  std::string host = base::AsciiLower(u->host);
  // Only characters a host name or an IPv6 address can hold, so the value
  // can never end the directive or add another.
  bool ipv6 = host.find(':') != std::string::npos;
  auto allowed = ipv6 ? "0123456789abcdef:." : "abcdefghijklmnopqrstuvwxyz0123456789.-";
  if (host.find_first_not_of(allowed) != std::string::npos) return "";
  if (u->port.find_first_not_of("0123456789") != std::string::npos) return "";
  std::string source = u->scheme + "://" + (ipv6 ? "[" + host + "]" : host);
  bool defaultPort = u->port.empty() || (u->scheme == "https" && u->port == "443") ||
                     (u->scheme == "http" && u->port == "80");
  if (!defaultPort) source += ":" + u->port;
  return source;
}

std::string ContentSecurityPolicy(std::string_view origin) {
  std::string images = fmt::format("'self' data: blob: {} {} {} {} {}", kestrel::kOriginDomestic,
                                   kestrel::kOriginIntl, kestrel::kFilesOrigin,
                                   kestrel::kCdnDomestic, kestrel::kCdnIntl);
  std::string extra = PolicySource(origin);
  bool configured = false;
  for (const char* known : {kestrel::kOriginDomestic, kestrel::kOriginIntl, kestrel::kFilesOrigin,
                            kestrel::kCdnDomestic, kestrel::kCdnIntl}) {
    configured = configured || extra == PolicySource(known);
  }
  if (!extra.empty() && !configured) images += " " + extra;
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
      "img-src {}; object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
      images);
}

}  // namespace desktop
