// The community site origin in force, the switch between the two sites, and
// the operations that hand a site page, a play's page or a folder to the
// desktop.
#include "account/client.h"
#include "desktop/community.h"
#include "desktop/server.h"

namespace desktop {

std::shared_ptr<account::AccountClient> Server::Account() const {
  std::lock_guard lock(accountMu_);
  return account_;
}

void Server::SetAccount(std::shared_ptr<account::AccountClient> client) {
  std::lock_guard lock(accountMu_);
  account_ = std::move(client);
}

std::string Server::Origin() const {
  if (auto client = Account(); client && !client->Origin().empty()) return client->Origin();
  std::string origin = core_.CatalogOrigin();
  if (!origin.empty()) return origin;
  return settings::EffectiveOrigin(store_->Get().origin, store_->edition());
}

base::Status Server::SwitchOrigin(const std::string& origin) {
  if (auto r = core_.SetOrigin(origin); !r) return r;
  std::string effective = settings::EffectiveOrigin(store_->Get().origin, store_->edition());
  if (core_.StateDir().empty()) return {};
  // Each site keeps its own cookie file, so switching back restores that
  // site's sign-in.
  auto current = Account();
  std::string userAgent =
      current && !current->UserAgent().empty() ? current->UserAgent() : account::DesktopUserAgent();
  auto folder = account::AccountFolder(core_.StateDir(), effective);
  if (auto next = account::AccountClient::New(effective, userAgent, folder, core_.ExtraCaFile())) {
    SetAccount(*next);
  }
  return {};
}

base::Status Server::OpenSite(const std::string& target) {
  auto client = Account();
  if (!hooks_.openURL || !client) return base::Fail("not available");
  auto url = SitePageURL(client->Origin(), target);
  if (!url) return base::Fail("not available");
  return hooks_.openURL(*url);
}

base::Status Server::OpenWeb(const std::string& slug) {
  if (!hooks_.openURL) return base::Fail("not available");
  ASSIGN_OR_RETURN(std::string url, core_.PlayURL(slug));
  return hooks_.openURL(url);
}

base::Status Server::RevealTarget(const std::string& target, const std::string& slug) {
  if (!hooks_.reveal) return base::Fail("not available");
  auto folder = core_.RevealPath(target, slug);
  if (folder.error) return base::Fail(*folder.error);
  return hooks_.reveal(folder.path);
}

}  // namespace desktop
