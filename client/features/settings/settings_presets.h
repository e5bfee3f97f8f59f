#pragma once

#include "core/services/exclusions_service.h"

namespace corvane {

// The fixed catalogue of services that can bypass the tunnel, in display
// order: banks and finance, social networks and streaming, everyday services.
const PresetCatalogue &presetGroups();

} // namespace corvane
