#pragma once
// The engine's architecture table: every architecture name the engine knows, in lookup order,
// with the load function of its family once the family is built.

#include "speech-engine/core/loader/registry.h"

#include <span>

namespace transcribe {

std::span<const ArchitectureEntry> architectures();

}  // namespace transcribe
