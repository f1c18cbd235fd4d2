// The model list a worker chooses from: what the network currently asks for,
// followed by the catalog's models the network did not list, so that a worker
// can prepare a catalog model before the network announces demand for it.
#pragma once

#include <vector>

#include "vornex/catalog.h"
#include "vornex/client.h"

namespace korvanta::vornex {

// network in order, then every catalog entry whose name key is not among the
// network models' name keys, as a Model with the entry's name, the owner part
// of its repository as provider, type "LLM", available, daiAvailable 1.
std::vector<Model> withCatalogModels(std::vector<Model> network, const Catalog& catalog);

}  // namespace korvanta::vornex
