// The list of route files the site serves. Add a file's registration here.
#include "devsite/site.h"

namespace devsite {

void RegisterAllRoutes(Site& site) { RegisterCatalogRoutes(site); }

}  // namespace devsite
